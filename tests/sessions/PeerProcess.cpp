/*
 * Helpers for the session tests. PeerScript starts a Python peer script from the test sources'
 * peers folder with its input open to the test. ToHex and FromHex turn byte vectors into lowercase
 * hex text and back.
 */
#include "tests/sessions/PeerProcess.h"

#include <utility>

TChildProcess PeerScript(const char* name, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TEST_SOURCE_DIR) + "/peers/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    TChildProcess::TOptions options;
    options.Input = true;
    return TChildProcess(std::move(argv), options);
}

std::string ToHex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    // An odd trailing digit is dropped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}
