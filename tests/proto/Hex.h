#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

// "A5 01 C8" -> bytes, so that tests quote frames as docs/protocol.md writes them.
inline std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

template <typename C> std::vector<uint8_t> Bytes(const C& c) {
    return std::vector<uint8_t>(c.begin(), c.end());
}
