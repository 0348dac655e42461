// The programs on the PC's side of the router in these tests: Debian's python3 with a script of
// tests/sessions/peers, its standard input and output pipes to the test.
#pragma once

#include <string>
#include <vector>

#include "tests/platform/ChildProcess.h"

// A python3 script of tests/sessions/peers with its arguments, started.
TChildProcess PeerScript(const char* name, std::vector<std::string> args);

std::string ToHex(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> FromHex(const std::string& hex);
