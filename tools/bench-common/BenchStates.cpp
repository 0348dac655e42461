/*
 * Builds the router's settings and object list for benchmarks and program tests, writes them as
 * the encrypted state file, and reads such a file back. Each writer fills a TSettings and a
 * TObjectList and hands them to WriteObjects, which points the state file's globals (file name,
 * password) at the target for the one WriteStates call. SavedObjects goes the other way with
 * DecryptStates and DecodeStates under the same no-password key, and it never touches those
 * globals.
 */
#include "tools/bench-common/BenchStates.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/RecordFields.h"
#include "core/StateFile.h"

namespace {

bool WriteObjects(const std::string& file, const TSettings& settings, const TObjectList& objects,
                  const TWindowValues& window = {}) {
    // WriteStates takes its target and key from these globals, so they are set just before the
    // call and the name is cleared right after it.
    StatesFileName = file;
    SystemPassword = std::string(NoPassword);
    const bool written = WriteStates(window, settings, objects, {});
    StatesFileName.clear();
    return written;
}

} // namespace

bool WriteStatesOfOneObject(const std::string& file, int port) {
    return WriteStatesOfObjects(file, port, 1, {});
}

bool WriteStatesOfObjects(const std::string& file, int port, int count, const TWindowValues& window) {
    // A zero or negative count gives no objects at all; a count of 3 gives IDs 1, 2 and 3.
    std::vector<std::uint16_t> modemIds(std::size_t(count > 0 ? count : 0));
    for (std::size_t i = 0; i < modemIds.size(); ++i)
        modemIds[i] = std::uint16_t(i + 1);
    return WriteStatesOfObjects(file, port, modemIds, window);
}

bool WriteStatesOfObjects(const std::string& file, int port, const std::vector<std::uint16_t>& modemIds,
                          const TWindowValues& window) {
    TSettings settings;
    settings.TcpPort = port;
    TObjectList objects;
    for (std::size_t i = 0; i < modemIds.size(); ++i) {
        auto object = std::make_unique<TObjectStates>();
        // Object numbers run from 1 to N in list order, whatever the modem IDs are.
        object->ObjectNumber = int(i + 1);
        object->ModemID = modemIds[i];
        objects.push_back(std::move(object));
    }
    return WriteObjects(file, settings, objects, window);
}

bool WriteStatesWithGsmModem(const std::string& file, int port, int com, const std::string& phone,
                             int modemId) {
    TSettings settings;
    settings.TcpPort = port;
    settings.UseGsmModem = 1;
    settings.UseComPort = 1;
    // COM numbers count from 1 and the index from 0, so COM3 becomes index 2.
    settings.ComIndex = std::int8_t(com - 1);
    settings.Baud = 115200;
    std::strcpy(settings.SimPin.data(), "1234");
    auto object = std::make_unique<TObjectStates>();
    object->ObjectNumber = 1;
    object->ModemID = modemId;
    object->Phone = phone;
    TObjectList objects;
    objects.push_back(std::move(object));
    return WriteObjects(file, settings, objects);
}

TObjectList SavedObjects(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // The whole file is read in binary; if decryption fails or decoding does not return dcOk, the
    // caller gets an empty list.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    TStatesImage image;
    if (!DecryptStates(bytes, reinterpret_cast<const std::uint8_t*>(NoPassword.data())) ||
        DecodeStates(bytes.data(), bytes.size(), image) != dcOk)
        return {};
    return std::move(image.Objects);
}

std::array<std::uint8_t, 4> SavedVersion(const std::string& file) {
    const TObjectList objects = SavedObjects(file);
    // A file holding several objects gives zeros too, not object 1's version.
    return objects.size() == 1 ? objects[0]->HwVersion : std::array<std::uint8_t, 4>{};
}
