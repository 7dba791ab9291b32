// Reads straight into the result string: no intermediate buffer keeps a copy of what was read
// (callers wipe files that hold secrets).
#include "util/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/fd.h"
#include "util/utf8.h"

namespace vpn {

Result<std::string> read_text_file(const std::string& path, size_t max_bytes,
                                   const std::string& too_large) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{std::strerror(errno)};
  struct stat st {};
  size_t expect = 0;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    expect = std::min(static_cast<size_t>(st.st_size), max_bytes);
  }
  std::string text;
  text.reserve(expect + 1);  // one read past the size sees the end without growing
  constexpr size_t kChunk = 65536;
  for (;;) {
    const size_t old = text.size();
    text.resize(old + std::max(kChunk, text.capacity() - old));
    ssize_t n = ::read(fd.get(), text.data() + old, text.size() - old);
    if (n < 0 && errno == EINTR) {
      text.resize(old);
      continue;
    }
    if (n < 0) return Error{std::strerror(errno)};
    text.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    if (text.size() > max_bytes) return Error{too_large};
  }
  if (!is_valid_utf8(text)) return Error{"stream did not contain valid UTF-8"};
  return text;
}

}  // namespace vpn
