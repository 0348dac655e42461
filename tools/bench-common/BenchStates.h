// "States.bin" for the benchmarks and the program's tests that start the router on a data folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ObjectStates.h"
#include "core/StateFile.h"

// Writes a "States.bin" of one object, ID 1, that has never reported its firmware version, with the
// router's port; no security mode, no password. False when it could not be written.
bool WriteStatesOfOneObject(const std::string& file, int port);
// The same with count objects, IDs 1 to count, each numbered as its ID (a fleet), and the main window's
// geometry: with none the window has no height and its grid columns no width, so it paints no rows.
bool WriteStatesOfObjects(const std::string& file, int port, int count, const TWindowValues& window);
// The same with objects numbered 1 to N, object n with modem ID modemIds[n - 1].
bool WriteStatesOfObjects(const std::string& file, int port, const std::vector<std::uint16_t>& modemIds,
                          const TWindowValues& window);

// The main window as at a desk: 800 x 600 at (10, 20), the grid panel 380 wide, its columns 140, 120 and
// 90, so that the lamp and the whole time since the connect show in column 0.
inline constexpr TWindowValues DeskWindow{10, 20, 800, 600, 380, {140, 120, 90}};
// The same with the GSM modem on, on COM<com> at 115200 baud with PIN "1234", and object 1 with the
// given phone and modem ID. None of the writers is thread-safe: all go through the state file's globals.
bool WriteStatesWithGsmModem(const std::string& file, int port, int com, const std::string& phone,
                             int modemId);

// The objects that a "States.bin" written so holds, read without a trace in its folder, where the
// router may be saving it: none when it does not open whole.
TObjectList SavedObjects(const std::string& file);
// Object 1's firmware version as that file holds it; zeros when it does not hold the one object.
std::array<std::uint8_t, 4> SavedVersion(const std::string& file);
