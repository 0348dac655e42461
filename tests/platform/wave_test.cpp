/*
 * Tests the platform's wave device and RIFF file calls. TWaveTestBackEnd supplies the devices: it
 * adds inputs and outputs, feeds each input what it should hear and keeps what each output played.
 * Under TFakeClock, advancing the time moves recording and playback forward at the format's byte
 * rate. Device messages go to a TMessageWindow whose handle is passed as the callback; they arrive
 * through the event loop, so each test pumps it until the expected count is there. The mmio tests
 * write a RIFF file and read it back, and the temporary-name test points TMPDIR at a fresh folder.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/Clock.h"
#include "platform/Timer.h"
#include "platform/Wave.h"
#include "tests/platform/TestSupport.h"

namespace {

// Block alignment and byte rate follow from the other three: Pcm(1, 8000, 16) gives nBlockAlign 2
// and nAvgBytesPerSec 16000. For 12 bits the integer division gives an alignment of 1, a format
// the queries below reject.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = WORD(channels * bits / 8);
    format.nAvgBytesPerSec = format.nBlockAlign * rate;
    format.wBitsPerSample = bits;
    return format;
}

// What a device's window received.
struct TWaveMessage {
    // The message code, such as MM_WIM_DATA or MM_WOM_CLOSE.
    unsigned Message;
    // The wParam, compared against the handle the open returned.
    WPARAM Device;
    // The lParam read as a header; null for open and close messages. It is compared by address, so
    // a test can tell which buffer came back.
    const WAVEHDR* Header;
    // Lets a test compare the whole sequence of messages with one EXPECT_EQ.
    bool operator==(const TWaveMessage&) const = default;
};

// Keeps every message its window receives, in the order they arrive.
class TWaveWindow {
public:
    TWaveWindow()
        : window_([this](unsigned message, WPARAM wParam, LPARAM lParam) {
              received.push_back({message, wParam, reinterpret_cast<const WAVEHDR*>(lParam)});
              return LRESULT(0);
          }) {}
    // The window's handle, in the form the open calls take with CALLBACK_WINDOW.
    DWORD_PTR Callback() const { return window_.Handle(); }
    std::vector<TWaveMessage> received;

private:
    // Declared after received, so it is built after the vector its handler fills and destroyed
    // before it.
    TMessageWindow window_;
};

// Header.lpData points into Data, so Data must not be resized after the constructor. Each one also
// stays where it was made, because the messages are checked against &Header.
struct TPrepared {
    std::vector<char> Data;
    WAVEHDR Header{};
    explicit TPrepared(const std::string& bytes) : Data(bytes.begin(), bytes.end()) {
        Header.lpData = Data.data();
        Header.dwBufferLength = DWORD(Data.size());
    }
    // Only the first dwBytesRecorded bytes count: a buffer stopped halfway gives 800 of its 1600.
    std::string Recorded() const { return std::string(Data.data(), Header.dwBytesRecorded); }
};

// A file that cannot be opened reads as an empty string, so the comparison fails instead of the
// test stopping.
std::string ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The four bytes of value in the host's byte order, as it lies in memory.
std::string Le32(DWORD value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

// No TWaveTestBackEnd exists here, so there are no devices. The mapper answers MMSYSERR_NODRIVER,
// device 0 is a bad ID, and a failed open leaves its handle at 0.
TEST(WaveDevices, WithoutASoundDeviceEveryOpenAnswersAsAMachineWithoutOne) {
    const WAVEFORMATEX format = Pcm(1, 8000, 16);
    HWAVEOUT out = 0;
    HWAVEIN in = 0;
    EXPECT_EQ(waveOutGetNumDevs(), 0u);
    EXPECT_EQ(waveInGetNumDevs(), 0u);
    EXPECT_EQ(waveOutOpen(&out, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &format, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveOutOpen(&out, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveInOpen(&in, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NODRIVER);
    EXPECT_EQ(waveInOpen(&in, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(in, 0u);
    char text[MAXERRORLENGTH];
    ASSERT_EQ(waveOutGetErrorText(MMSYSERR_NODRIVER, text, sizeof text), MMSYSERR_NOERROR);
    EXPECT_STREQ(text, "There is no wave device on this computer.");
    // A 10-byte buffer holds 9 characters and the terminating null.
    ASSERT_EQ(waveInGetErrorText(MMSYSERR_BADDEVICEID, text, 10), MMSYSERR_NOERROR);
    EXPECT_EQ(std::strlen(text), 9u); // cut to the buffer
    // A code the calls do not know gets no text.
    EXPECT_EQ(waveInGetErrorText(12345, text, sizeof text), MMSYSERR_BADERRNUM);
}

TEST(WaveDevices, OpensCheckTheDeviceTheFormatAndTheHandle) {
    TWaveTestBackEnd wave;
    const UINT in = wave.AddInput();
    const UINT out = wave.AddOutput();
    WAVEFORMATEX format = Pcm(2, 8000, 16);
    // Through the mapper, a query succeeds because an output exists.
    EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &format, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(wave.OpenDevices(), 0); // a query opens nothing
    // In turn these are 12 bits, 3 channels and a rate of 0.
    for (const WAVEFORMATEX& bad : {Pcm(1, 8000, 12), Pcm(3, 8000, 16), Pcm(1, 0, 16)})
        EXPECT_EQ(waveInOpen(nullptr, in, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    format.nBlockAlign = 2; // not 2 channels of 2 bytes
    EXPECT_EQ(waveOutOpen(nullptr, out, &format, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    format = Pcm(1, 8000, 16);
    // Only a query may pass no handle pointer; a real open without one is an invalid parameter.
    EXPECT_EQ(waveInOpen(nullptr, in, &format, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    // One past the only input is no input device.
    EXPECT_EQ(waveInOpen(nullptr, in + 1, &format, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_BADDEVICEID);

    HWAVEOUT played = 0;
    // The mapper takes the only output, so opening it by number finds it allocated.
    ASSERT_EQ(waveOutOpen(&played, WAVE_MAPPER, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HWAVEOUT again = 0;
    EXPECT_EQ(waveOutOpen(&again, out, &format, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(waveInClose(HWAVEIN(played)), MMSYSERR_INVALHANDLE); // an output is no input
    TPrepared buffer(std::string(1600, 'x'));
    // A header must be prepared before it can be written.
    EXPECT_EQ(waveOutWrite(played, &buffer.Header, sizeof buffer.Header), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(played, &buffer.Header, sizeof buffer.Header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(played, &buffer.Header, sizeof buffer.Header), MMSYSERR_NOERROR);
    // While the buffer is queued, neither unprepare nor close is allowed. The reset returns the
    // buffer, and after it both succeed.
    EXPECT_EQ(waveOutUnprepareHeader(played, &buffer.Header, sizeof buffer.Header), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(played), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutReset(played), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutUnprepareHeader(played, &buffer.Header, sizeof buffer.Header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(played), MMSYSERR_NOERROR);
    // The close released the device the mapper opened.
    EXPECT_EQ(wave.OpenDevices(), 0);
}

TEST(WaveDevices, AnInputRecordsWhatItHearsThenSilenceInRealTime) {
    TFakeClock clock;
    TWaveTestBackEnd wave;
    const UINT device = wave.AddInput();
    // 2000 bytes to hear; past them the input records silence.
    wave.Hear(device, std::string(2000, 'a'));
    TWaveWindow window;
    const WAVEFORMATEX format = Pcm(1, 8000, 16); // 16000 bytes a second
    HWAVEIN in = 0;
    ASSERT_EQ(waveInOpen(&in, device, &format, window.Callback(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    // 1600 bytes each, 100 ms at 16000 bytes a second.
    TPrepared first(std::string(1600, '?')), second(std::string(1600, '?')), third(std::string(1600, '?'));
    for (TPrepared* b : {&first, &second, &third}) {
        ASSERT_EQ(waveInPrepareHeader(in, &b->Header, sizeof b->Header), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &b->Header, sizeof b->Header), MMSYSERR_NOERROR);
    }
    clock.Advance(1000); // not started: nothing recorded
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    // A buffer is done only once it is full, at 100 ms and not a millisecond before.
    clock.Advance(99);
    EXPECT_FALSE(first.Header.dwFlags & WHDR_DONE);
    clock.Advance(1); // 100 ms: 1600 bytes
    EXPECT_TRUE(first.Header.dwFlags & WHDR_DONE);
    EXPECT_EQ(first.Recorded(), std::string(1600, 'a'));
    clock.Advance(50);
    ASSERT_EQ(waveInStop(in), MMSYSERR_NOERROR); // half of the second buffer
    // The first buffer took 1600 of the 2000 heard bytes, leaving 400. The other 400 of the 800
    // bytes in 50 ms are silence, as zero bytes.
    EXPECT_EQ(second.Recorded(), std::string(400, 'a') + std::string(400, '\0'));
    EXPECT_FALSE(third.Header.dwFlags & WHDR_DONE); // still queued
    // Stopping leaves the third buffer queued, so closing is refused until a reset hands it back
    // empty.
    EXPECT_EQ(waveInClose(in), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(third.Header.dwFlags & WHDR_DONE);
    EXPECT_EQ(third.Header.dwBytesRecorded, 0u);
    ASSERT_EQ(waveInClose(in), MMSYSERR_NOERROR);

    EXPECT_TRUE(PumpUntil([&] { return window.received.size() == 5; }));
    // An open, one data message per buffer in the order they were added, even the empty one, then
    // the close.
    const std::vector<TWaveMessage> expected = {{MM_WIM_OPEN, in, nullptr},
                                                {MM_WIM_DATA, in, &first.Header},
                                                {MM_WIM_DATA, in, &second.Header},
                                                {MM_WIM_DATA, in, &third.Header},
                                                {MM_WIM_CLOSE, in, nullptr}};
    EXPECT_EQ(window.received, expected);
}

TEST(WaveDevices, AnOutputKeepsWhatItPlayedAndAResetCutsThePlayingBufferShort) {
    TFakeClock clock;
    TWaveTestBackEnd wave;
    const UINT device = wave.AddOutput();
    TWaveWindow window;
    const WAVEFORMATEX format = Pcm(1, 8000, 8); // 8000 bytes a second
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, device, &format, window.Callback(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    // 800 bytes each, 100 ms at 8000 bytes a second.
    TPrepared first(std::string(800, '1')), second(std::string(800, '2'));
    for (TPrepared* b : {&first, &second}) {
        ASSERT_EQ(waveOutPrepareHeader(out, &b->Header, sizeof b->Header), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, &b->Header, sizeof b->Header), MMSYSERR_NOERROR);
    }
    clock.Advance(100);
    // After 100 ms, the first buffer has been played whole and none of the second.
    EXPECT_EQ(wave.Played(device), std::string(800, '1'));
    clock.Advance(25);
    ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
    // The 25 ms after the first buffer are 200 bytes of the second. The reset cuts it there, and
    // what was played stays played.
    EXPECT_EQ(wave.Played(device), std::string(800, '1') + std::string(200, '2'));
    ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
    EXPECT_TRUE(PumpUntil([&] { return window.received.size() == 4; }));
    const std::vector<TWaveMessage> expected = {{MM_WOM_OPEN, out, nullptr},
                                                {MM_WOM_DONE, out, &first.Header},
                                                {MM_WOM_DONE, out, &second.Header},
                                                {MM_WOM_CLOSE, out, nullptr}};
    // The buffer cut short still comes back as done, in the order it was written.
    EXPECT_EQ(window.received, expected);
}

// A device keeps its pace once the program's own timers are halted at its end: what it plays then comes
// back played.
TEST(WaveDevices, AnOutputPlaysOnOnceTheProgramsTimersAreHalted) {
    TFakeClock clock;
    TWaveTestBackEnd wave;
    const UINT device = wave.AddOutput();
    TWaveWindow window;
    const WAVEFORMATEX format = Pcm(1, 8000, 8);
    HWAVEOUT out = 0;
    ASSERT_EQ(waveOutOpen(&out, device, &format, window.Callback(), 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    // Halted after the open: the device's pace does not depend on the program's timers.
    TTimer::HaltAll();
    TPrepared buffer(std::string(800, '1'));
    ASSERT_EQ(waveOutPrepareHeader(out, &buffer.Header, sizeof buffer.Header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &buffer.Header, sizeof buffer.Header), MMSYSERR_NOERROR);
    clock.Advance(100);
    EXPECT_EQ(wave.Played(device), std::string(800, '1'));
    EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST(WaveFiles, ChunksAreWrittenWithTheirSizesAndFoundAgainPastOthers) {
    QTemporaryDir folder;
    const std::string path = QDir(folder.path()).filePath(QStringLiteral("a.wav")).toStdString();
    HMMIO file = mmioOpen(path.c_str(), nullptr, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(file, nullptr);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    // MMIO_CREATERIFF writes a RIFF header with fccType as its form type. Its size is filled in
    // when the chunk is ascended.
    ASSERT_EQ(mmioCreateChunk(file, &riff, MMIO_CREATERIFF), MMSYSERR_NOERROR);
    MMCKINFO other{};
    other.ckid = mmioFOURCC('j', 'u', 'n', 'k');
    ASSERT_EQ(mmioCreateChunk(file, &other, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(mmioWrite(file, "odd", 3), 3);
    ASSERT_EQ(mmioAscend(file, &other, 0), MMSYSERR_NOERROR); // size 3 and a pad byte
    MMCKINFO data{};
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    ASSERT_EQ(mmioCreateChunk(file, &data, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(mmioWrite(file, "samples!", 8), 8);
    ASSERT_EQ(mmioAscend(file, &data, 0), MMSYSERR_NOERROR);
    // Ascending the RIFF chunk last writes its size over everything inside it.
    ASSERT_EQ(mmioAscend(file, &riff, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(mmioClose(file, 0), MMSYSERR_NOERROR);
    // The RIFF size, traced: "WAVE" is 4 bytes. The junk chunk is its 8-byte header, 3 bytes and a
    // pad byte, 12 in all. The data chunk is 8 plus 8, 16 in all. That makes 32, the size read
    // back below.
    EXPECT_EQ(ReadAll(QString::fromStdString(path)), "RIFF" + Le32(4 + 12 + 16) + "WAVE" + "junk" + Le32(3) +
                                                         std::string("odd\0", 4) + "data" + Le32(8) +
                                                         "samples!");

    file = mmioOpen(path.c_str(), nullptr, MMIO_READ);
    ASSERT_NE(file, nullptr);
    MMCKINFO found{};
    found.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    // MMIO_FINDRIFF finds the RIFF chunk whose form type is fccType.
    ASSERT_EQ(mmioDescend(file, &found, nullptr, MMIO_FINDRIFF), MMSYSERR_NOERROR);
    EXPECT_EQ(found.cksize, 32u);
    MMCKINFO chunk{};
    chunk.ckid = mmioFOURCC('d', 'a', 't', 'a');
    // Within the chunk found, FINDCHUNK passes over the junk chunk to the data chunk.
    ASSERT_EQ(mmioDescend(file, &chunk, &found, MMIO_FINDCHUNK), MMSYSERR_NOERROR);
    EXPECT_EQ(chunk.cksize, 8u);
    char bytes[8];
    EXPECT_EQ(mmioRead(file, bytes, 8), 8);
    EXPECT_EQ(std::string(bytes, 8), "samples!");
    EXPECT_EQ(mmioWrite(file, "x", 1), -1); // opened for reading
    // Ascending leaves the position at the end of the data chunk, the last one inside the RIFF.
    // The search for "fmt " then runs out at the end of its parent.
    ASSERT_EQ(mmioAscend(file, &chunk, 0), MMSYSERR_NOERROR);
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    EXPECT_EQ(mmioDescend(file, &chunk, &found, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
    EXPECT_EQ(mmioClose(file, 0), MMSYSERR_NOERROR);
    // A file that is not there opens as null.
    EXPECT_EQ(mmioOpen((path + ".missing").c_str(), nullptr, MMIO_READ), nullptr);
}

TEST(WaveFiles, TemporaryNamesAreNewFilesInTheTemporaryFolder) {
    QTemporaryDir folder;
    // GetTempPath reads the folder from TMPDIR, set here.
    const TEnvironment tmp("TMPDIR", folder.path().toLocal8Bit());
    char path[MAX_PATH];
    // The length returned is the folder plus the added slash, without the null.
    ASSERT_EQ(GetTempPath(sizeof path, path), DWORD(folder.path().size() + 1));
    EXPECT_EQ(QString::fromLocal8Bit(path), folder.path() + QLatin1Char('/'));
    // A 2-byte buffer is too small. The answer is the length plus 2, for the slash and the null.
    EXPECT_EQ(GetTempPath(2, path), DWORD(folder.path().size() + 2)); // the size it needs
    char first[MAX_PATH], second[MAX_PATH];
    // With 0 as the number, the call picks a unique name and creates the file. Of the prefix
    // "~APX" the names keep three letters, which the length of 11 checks.
    ASSERT_NE(GetTempFileName(path, "~APX", 0, first), 0u);
    ASSERT_NE(GetTempFileName(path, "~APX", 0, second), 0u);
    EXPECT_STRNE(first, second);
    for (const char* name : {first, second}) {
        const QFileInfo file(QString::fromLocal8Bit(name));
        EXPECT_TRUE(file.exists());
        EXPECT_EQ(file.size(), 0);
        EXPECT_EQ(file.path(), folder.path());
        EXPECT_TRUE(file.fileName().startsWith(QStringLiteral("~AP"))) << name;
        EXPECT_EQ(file.fileName().size(), 11); // ~AP, 4 digits, .tmp
    }
    // A given number is returned and put into the name as four hex digits.
    EXPECT_EQ(GetTempFileName(path, "~AP", 0x1A2B, first), 0x1A2Bu);
    EXPECT_EQ(QString::fromLocal8Bit(first), folder.path() + QStringLiteral("/~AP1A2B.tmp"));
    EXPECT_FALSE(QFile::exists(QString::fromLocal8Bit(first))); // a given number makes no file
}

} // namespace
