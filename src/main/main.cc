// vpn-server: one node of a WireGuard mesh VPN. See startup.cc for the start-up sequence.
#include "main/startup.h"

int main(int argc, char** argv) { return vpn::app::run(argc, argv); }
