#include "tools/bench-common/BenchStates.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/RecordFields.h"
#include "core/StateFile.h"

bool WriteStatesOfOneObject(const std::string& file, int port) {
    StatesFileName = file;
    SystemPassword = std::string(NoPassword);
    TSettings settings;
    settings.TcpPort = port;
    TObjectList objects;
    objects.push_back(std::make_unique<TObjectStates>());
    objects.back()->ObjectNumber = objects.back()->ModemID = 1;
    const bool written = WriteStates({}, settings, objects, {});
    StatesFileName.clear();
    return written;
}

TObjectList SavedObjects(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    TStatesImage image;
    if (!DecryptStates(bytes, reinterpret_cast<const std::uint8_t*>(NoPassword.data())) ||
        DecodeStates(bytes.data(), bytes.size(), image) != dcOk)
        return {};
    return std::move(image.Objects);
}

std::array<std::uint8_t, 4> SavedVersion(const std::string& file) {
    const TObjectList objects = SavedObjects(file);
    return objects.size() == 1 ? objects[0]->HwVersion : std::array<std::uint8_t, 4>{};
}
