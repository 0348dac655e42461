/*
 * Emulates the waveIn and waveOut calls, the mmio chunk calls and the temporary-file calls over
 * memory and stdio. A wave device is a string: an input records from Heard, and an output appends
 * to Played. Each open keeps a queue of the caller's buffers, and only the head buffer is timed:
 * Pace sets a system timer to the head's playing time, HeadDone returns the head in full and paces
 * the next, and Halt returns the head with the share its elapsed time gave it. Returned buffers
 * are posted to the open's window. TWaveTestBackEnd, one at a time, adds devices, feeds input and
 * reads output.
 */
#include "platform/Wave.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/ClockSource.h"
#include "platform/Timer.h"

namespace {

// ---- Devices

struct TDevice {
    std::string Heard;  // input: what is still to be recorded
    std::string Played; // output: what was played
    bool Open = false;
};

struct TOpen {
    bool Input;
    UINT Device;
    WAVEFORMATEX Format;
    HWND Window; // 0: no messages
    std::deque<WAVEHDR*> Queue;
    bool Started = false; // input: recording; output: always
    // MonotonicMs when the head's timer started; Halt measures the head's elapsed share from it.
    std::int64_t HeadStart = 0;
    // tkSystem, so pacing goes on after TTimer::HaltAll.
    std::unique_ptr<TTimer> Timer;
};

struct TProvider {
    std::vector<TDevice> Inputs, Outputs;
    std::map<std::uintptr_t, TOpen> Opens;
    // Each open takes the next value, so a handle is never reused while the program runs.
    std::uintptr_t NextHandle = 0x30000;
};

TProvider& Wave() {
    // Never deleted, so it stays usable while static objects are destroyed.
    static auto* const provider = new TProvider;
    return *provider;
}

std::vector<TDevice>& Devices(bool input) {
    return input ? Wave().Inputs : Wave().Outputs;
}

DWORD BytesPerSecond(const WAVEFORMATEX& format) {
    // For example 8000 Hz, mono, 16 bits: 8000 * 2 = 16000 bytes per second.
    return format.nSamplesPerSec * format.nBlockAlign;
}

bool FormatSupported(const WAVEFORMATEX& format) {
    // Only consistent PCM passes, with a rate from 1 to 192000, so nBlockAlign and BytesPerSecond
    // are never 0, and DurationMs and BytesAfter divide by them. Stereo 16 bit needs nBlockAlign
    // 4.
    return format.wFormatTag == WAVE_FORMAT_PCM && (format.nChannels == 1 || format.nChannels == 2) &&
           (format.wBitsPerSample == 8 || format.wBitsPerSample == 16) && format.nSamplesPerSec > 0 &&
           format.nSamplesPerSec <= 192000 &&
           format.nBlockAlign == format.nChannels * format.wBitsPerSample / 8;
}

TOpen* FindOpen(std::uintptr_t handle, bool input) {
    const auto found = Wave().Opens.find(handle);
    // A handle of the other direction also gives null, so an output handle passed to a waveIn call
    // fails.
    return found == Wave().Opens.end() || found->second.Input != input ? nullptr : &found->second;
}

void Post(const TOpen& open, unsigned message, std::uintptr_t handle, const WAVEHDR* header = nullptr) {
    if (open.Window)
        PostMessage(open.Window, message, WPARAM(handle), LPARAM(header));
}

// The bytes of the buffer done after `ms`, whole blocks only.
DWORD BytesAfter(const TOpen& open, std::int64_t ms, DWORD length) {
    // Example at 16000 bytes per second with 2-byte blocks: 250 ms gives 4000 bytes, capped at
    // length; a negative time gives 0.
    const std::int64_t bytes = std::max<std::int64_t>(ms, 0) * BytesPerSecond(open.Format) / 1000;
    return DWORD(std::min<std::int64_t>(bytes - bytes % open.Format.nBlockAlign, length));
}

std::int64_t DurationMs(const TOpen& open, DWORD length) {
    const std::int64_t rate = BytesPerSecond(open.Format);
    // Rounds up, so only a zero length takes 0 ms: 1000 bytes at 16000 per second is 62.5 ms,
    // giving 63.
    return (std::int64_t(length) * 1000 + rate - 1) / rate;
}

// The head buffer comes back with `bytes` of audio: recorded into it, or played from it.
void CompleteHead(TOpen& open, std::uintptr_t handle, DWORD bytes) {
    // The queue must not be empty. An input copies what Heard still holds and fills the rest with
    // silence, 0x80 for unsigned 8-bit PCM and 0 for signed 16-bit, yet dwBytesRecorded is always
    // bytes.
    WAVEHDR* header = open.Queue.front();
    open.Queue.pop_front();
    TDevice& device = Devices(open.Input).at(open.Device);
    if (open.Input) {
        const std::size_t heard = std::min<std::size_t>(bytes, device.Heard.size());
        std::memcpy(header->lpData, device.Heard.data(), heard);
        device.Heard.erase(0, heard);
        const char silence = open.Format.wBitsPerSample == 8 ? char(0x80) : 0;
        std::memset(header->lpData + heard, silence, bytes - heard);
        header->dwBytesRecorded = bytes;
    } else {
        device.Played.append(header->lpData, bytes);
    }
    // The flags change before the post, so the window sees a finished buffer.
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
    Post(open, open.Input ? MM_WIM_DATA : MM_WOM_DONE, handle, header);
}

// Starts the head buffer's time; buffers of no length come back at once.
void Pace(std::uintptr_t handle, TOpen& open) {
    // The timer is disabled first: when the next buffer lasts as long, SetInterval changes
    // nothing, and only SetEnabled going from false to true restarts the period. An input that is
    // not started leaves its buffers waiting.
    open.Timer->SetEnabled(false);
    while (open.Started && !open.Queue.empty()) {
        const std::int64_t ms = DurationMs(open, open.Queue.front()->dwBufferLength);
        if (ms > 0) {
            open.HeadStart = MonotonicMs();
            open.Timer->SetInterval(int(ms));
            open.Timer->SetEnabled(true);
            return;
        }
        // A zero-length buffer returns at once with 0 bytes, and the loop goes on to the next.
        CompleteHead(open, handle, 0);
    }
}

void HeadDone(std::uintptr_t handle) {
    // Looked up by handle, because the open may be gone or its queue emptied by Halt by the time
    // the timer fires.
    const auto found = Wave().Opens.find(handle);
    if (found == Wave().Opens.end() || found->second.Queue.empty())
        return;
    TOpen& open = found->second;
    CompleteHead(open, handle, open.Queue.front()->dwBufferLength);
    Pace(handle, open);
}

// Stops the device: the head buffer comes back with what its time gave it, the rest (when `all`)
// with nothing.
void Halt(std::uintptr_t handle, TOpen& open, bool all) {
    // The head gets its elapsed share only while started; with all false (waveInStop) the other
    // buffers stay queued.
    open.Timer->SetEnabled(false);
    if (open.Started && !open.Queue.empty())
        CompleteHead(open, handle,
                     BytesAfter(open, MonotonicMs() - open.HeadStart, open.Queue.front()->dwBufferLength));
    while (all && !open.Queue.empty())
        CompleteHead(open, handle, 0);
}

MMRESULT OpenDevice(bool input, std::uintptr_t* handle, UINT deviceId, const WAVEFORMATEX* format,
                    DWORD_PTR callback, DWORD flags) {
    // WAVE_FORMAT_QUERY checks the device and the format without opening, and then allows a null
    // handle.
    const bool query = flags & WAVE_FORMAT_QUERY;
    if ((!handle && !query) || !format)
        return MMSYSERR_INVALPARAM;
    const DWORD callbackType = flags & CALLBACK_TYPEMASK;
    if (callbackType != CALLBACK_NULL && callbackType != CALLBACK_WINDOW)
        return MMSYSERR_INVALFLAG;
    std::vector<TDevice>& devices = Devices(input);
    // WAVE_MAPPER picks device 0.
    if (deviceId == WAVE_MAPPER) {
        if (devices.empty())
            return MMSYSERR_NODRIVER;
        deviceId = 0;
    }
    if (deviceId >= devices.size())
        return MMSYSERR_BADDEVICEID;
    if (!FormatSupported(*format))
        return WAVERR_BADFORMAT;
    if (query)
        return MMSYSERR_NOERROR;
    // A device is open at most once; a second open is refused.
    if (devices[deviceId].Open)
        return MMSYSERR_ALLOCATED;
    devices[deviceId].Open = true;
    const std::uintptr_t opened = Wave().NextHandle++;
    TOpen& open = Wave().Opens[opened];
    open.Input = input;
    open.Device = deviceId;
    open.Format = *format;
    open.Window = callbackType == CALLBACK_WINDOW ? HWND(callback) : 0;
    // An output plays as soon as it is open, whereas an input waits for waveInStart.
    open.Started = !input;
    open.Timer = std::make_unique<TTimer>(nullptr, tkSystem);
    open.Timer->SetEnabled(false);
    open.Timer->SetOnTimer([opened] { HeadDone(opened); });
    *handle = opened;
    Post(open, input ? MM_WIM_OPEN : MM_WOM_OPEN, opened);
    return MMSYSERR_NOERROR;
}

// A close is refused while buffers are queued, so the caller resets or waits first. The close
// message is posted before erase, since Post reads the open.
MMRESULT CloseDevice(bool input, std::uintptr_t handle) {
    TOpen* open = FindOpen(handle, input);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    if (!open->Queue.empty())
        return WAVERR_STILLPLAYING;
    Devices(input).at(open->Device).Open = false;
    Post(*open, input ? MM_WIM_CLOSE : MM_WOM_CLOSE, handle);
    Wave().Opens.erase(handle);
    return MMSYSERR_NOERROR;
}

// Only WHDR_PREPARED changes, and never for a queued header.
MMRESULT Prepare(bool input, std::uintptr_t handle, WAVEHDR* header, UINT size, bool prepare) {
    if (!FindOpen(handle, input))
        return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR))
        return MMSYSERR_INVALPARAM;
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    header->dwFlags = prepare ? header->dwFlags | WHDR_PREPARED : header->dwFlags & ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT Queue(bool input, std::uintptr_t handle, WAVEHDR* header, UINT size) {
    TOpen* open = FindOpen(handle, input);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    // A null lpData is accepted only with a zero length.
    if (!header || size < sizeof(WAVEHDR) || (!header->lpData && header->dwBufferLength))
        return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED))
        return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    header->dwBytesRecorded = 0;
    open->Queue.push_back(header);
    // Only a buffer that becomes the head is paced now; later ones wait until HeadDone reaches
    // them.
    if (open->Queue.size() == 1)
        Pace(handle, *open);
    return MMSYSERR_NOERROR;
}

MMRESULT ErrorText(MMRESULT error, char* text, UINT size) {
    static const std::map<MMRESULT, const char*> texts = {
        {MMSYSERR_NOERROR, "No error."},
        {MMSYSERR_ERROR, "An unspecified error occurred."},
        {MMSYSERR_BADDEVICEID, "There is no wave device with this identifier."},
        {MMSYSERR_NOTENABLED, "The wave device is not enabled."},
        {MMSYSERR_ALLOCATED, "The wave device is in use."},
        {MMSYSERR_INVALHANDLE, "The wave device handle is not valid."},
        {MMSYSERR_NODRIVER, "There is no wave device on this computer."},
        {MMSYSERR_NOMEM, "There is not enough memory."},
        {MMSYSERR_INVALFLAG, "A flag is not valid."},
        {MMSYSERR_INVALPARAM, "A parameter is not valid."},
        {WAVERR_BADFORMAT, "The wave device does not take this format."},
        {WAVERR_STILLPLAYING, "The wave device still holds buffers."},
        {WAVERR_UNPREPARED, "The wave buffer was not prepared."},
    };
    const auto found = texts.find(error);
    // An unknown code fails before the buffer is checked.
    if (found == texts.end())
        return MMSYSERR_BADERRNUM;
    if (!text || size == 0)
        return MMSYSERR_INVALPARAM;
    // The text is cut to size - 1 and always terminated: size 5 gives "No e".
    const std::size_t length = std::min<std::size_t>(std::strlen(found->second), size - 1);
    std::memcpy(text, found->second, length);
    text[length] = '\0';
    return MMSYSERR_NOERROR;
}

} // namespace

UINT waveOutGetNumDevs() {
    return UINT(Wave().Outputs.size());
}

MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR, DWORD fdwOpen) {
    return OpenDevice(false, phwo, uDeviceID, pwfx, dwCallback, fdwOpen);
}

MMRESULT waveOutClose(HWAVEOUT hwo) {
    return CloseDevice(false, hwo);
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(false, hwo, pwh, cbwh, true);
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(false, hwo, pwh, cbwh, false);
}

MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return Queue(false, hwo, pwh, cbwh);
}

// Every buffer comes back, the head with its played share; the output stays started.
MMRESULT waveOutReset(HWAVEOUT hwo) {
    TOpen* open = FindOpen(hwo, false);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    Halt(hwo, *open, true);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetErrorText(MMRESULT mmrError, char* pszText, UINT cchText) {
    return ErrorText(mmrError, pszText, cchText);
}

UINT waveInGetNumDevs() {
    return UINT(Wave().Inputs.size());
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback, DWORD_PTR,
                    DWORD fdwOpen) {
    return OpenDevice(true, phwi, uDeviceID, pwfx, dwCallback, fdwOpen);
}

MMRESULT waveInClose(HWAVEIN hwi) {
    return CloseDevice(true, hwi);
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(true, hwi, pwh, cbwh, true);
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Prepare(true, hwi, pwh, cbwh, false);
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
    return Queue(true, hwi, pwh, cbwh);
}

MMRESULT waveInStart(HWAVEIN hwi) {
    TOpen* open = FindOpen(hwi, true);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    // Starting twice changes nothing.
    if (!open->Started) {
        open->Started = true;
        Pace(hwi, *open);
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveInStop(HWAVEIN hwi) {
    TOpen* open = FindOpen(hwi, true);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    // The head comes back with what was recorded; the rest stays queued until waveInStart.
    Halt(hwi, *open, false);
    open->Started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInReset(HWAVEIN hwi) {
    TOpen* open = FindOpen(hwi, true);
    if (!open)
        return MMSYSERR_INVALHANDLE;
    Halt(hwi, *open, true);
    open->Started = false;
    return MMSYSERR_NOERROR;
}

MMRESULT waveInGetErrorText(MMRESULT mmrError, char* pszText, UINT cchText) {
    return ErrorText(mmrError, pszText, cchText);
}

// ---- Multimedia files

struct TMmioFile {
    std::FILE* File;
    // False only for a read-only open without MMIO_CREATE; mmioWrite and mmioCreateChunk refuse
    // then.
    bool Writes;
};

namespace {

constexpr FOURCC RiffId = mmioFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC ListId = mmioFOURCC('L', 'I', 'S', 'T');

bool ReadDword(std::FILE* file, DWORD* value) {
    unsigned char bytes[4];
    // RIFF numbers are little-endian, whatever the host's byte order.
    if (std::fread(bytes, 1, 4, file) != 4)
        return false;
    *value = DWORD(bytes[0]) | DWORD(bytes[1]) << 8 | DWORD(bytes[2]) << 16 | DWORD(bytes[3]) << 24;
    return true;
}

bool WriteDword(std::FILE* file, DWORD value) {
    const unsigned char bytes[4] = {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                    std::uint8_t(value >> 24)};
    return std::fwrite(bytes, 1, 4, file) == 4;
}

bool Seek(std::FILE* file, std::int64_t position) {
    return position >= 0 && fseeko(file, off_t(position), SEEK_SET) == 0;
}

// Where the chunk's data and its pad byte end.
std::int64_t ChunkEnd(const MMCKINFO& chunk) {
    // A chunk of odd size has a pad byte: cksize 5 at offset 20 ends at 26.
    return std::int64_t(chunk.dwDataOffset) + chunk.cksize + (chunk.cksize & 1);
}

} // namespace

HMMIO mmioOpen(const char* pszFileName, MMIOINFO* pmmioinfo, DWORD fdwOpen) {
    // Only a null MMIOINFO is supported.
    if (!pszFileName || pmmioinfo)
        return nullptr;
    const DWORD access = fdwOpen & 0x3;
    // MMIO_CREATE truncates or creates; any access other than MMIO_READ opens an existing file for
    // update.
    const char* mode = (fdwOpen & MMIO_CREATE) ? "wb+" : access == MMIO_READ ? "rb" : "rb+";
    std::FILE* file = std::fopen(pszFileName, mode);
    if (!file)
        return nullptr;
    return new TMmioFile{file, access != MMIO_READ || (fdwOpen & MMIO_CREATE)};
}

MMRESULT mmioClose(HMMIO hmmio, UINT) {
    if (!hmmio)
        return MMSYSERR_INVALHANDLE;
    // The handle is deleted even when fclose fails, and the failure is reported as
    // MMIOERR_CANNOTWRITE.
    const bool closed = std::fclose(hmmio->File) == 0;
    delete hmmio;
    return closed ? MMSYSERR_NOERROR : MMIOERR_CANNOTWRITE;
}

LONG mmioRead(HMMIO hmmio, char* pch, LONG cch) {
    if (!hmmio || cch < 0 || (!pch && cch))
        return -1;
    const std::size_t read = std::fread(pch, 1, std::size_t(cch), hmmio->File);
    // A short read at end of file returns its count; only a stream error gives -1.
    return std::ferror(hmmio->File) ? -1 : LONG(read);
}

LONG mmioWrite(HMMIO hmmio, const char* pch, LONG cch) {
    if (!hmmio || !hmmio->Writes || cch < 0 || (!pch && cch))
        return -1;
    // All bytes or -1.
    return std::fwrite(pch, 1, std::size_t(cch), hmmio->File) == std::size_t(cch) ? cch : -1;
}

MMRESULT mmioDescend(HMMIO hmmio, MMCKINFO* pmmcki, const MMCKINFO* pmmckiParent, UINT fuDescend) {
    if (!hmmio || !pmmcki)
        return MMSYSERR_INVALPARAM;
    const FOURCC wantedId = pmmcki->ckid;
    const FOURCC wantedType = pmmcki->fccType;
    // The search starts at the current position, and with a parent it ends at the parent's data
    // end: a header that would cross it stops the search.
    const std::int64_t end =
        pmmckiParent ? std::int64_t(pmmckiParent->dwDataOffset) + pmmckiParent->cksize : INT64_MAX;
    for (;;) {
        const std::int64_t at = ftello(hmmio->File);
        if (at < 0 || at + 8 > end)
            return MMIOERR_CHUNKNOTFOUND;
        MMCKINFO chunk{};
        if (!ReadDword(hmmio->File, &chunk.ckid) || !ReadDword(hmmio->File, &chunk.cksize))
            return MMIOERR_CHUNKNOTFOUND;
        // The data begins after id and size, so for RIFF and LIST the fccType read next sits at
        // dwDataOffset, and the file is left after it.
        chunk.dwDataOffset = DWORD(at + 8);
        const bool grouping = chunk.ckid == RiffId || chunk.ckid == ListId;
        if (grouping && !ReadDword(hmmio->File, &chunk.fccType))
            return MMIOERR_CHUNKNOTFOUND;
        // The first flag present decides: MMIO_FINDRIFF, then MMIO_FINDLIST, then MMIO_FINDCHUNK;
        // with none the next chunk is taken.
        const bool found = (fuDescend & MMIO_FINDRIFF)   ? chunk.ckid == RiffId && chunk.fccType == wantedType
                           : (fuDescend & MMIO_FINDLIST) ? chunk.ckid == ListId && chunk.fccType == wantedType
                           : (fuDescend & MMIO_FINDCHUNK) ? chunk.ckid == wantedId
                                                          : true;
        if (found) {
            *pmmcki = chunk;
            return MMSYSERR_NOERROR;
        }
        // A chunk that does not match is skipped together with its pad byte.
        if (!Seek(hmmio->File, ChunkEnd(chunk)))
            return MMIOERR_CHUNKNOTFOUND;
    }
}

MMRESULT mmioAscend(HMMIO hmmio, MMCKINFO* pmmcki, UINT) {
    if (!hmmio || !pmmcki)
        return MMSYSERR_INVALPARAM;
    // For a chunk from mmioCreateChunk the size is what was written since its data began. Example:
    // data at 20 and the file at 25 gives size 5, written at 16, then a pad byte at 25, and the
    // file ends at 26.
    if (pmmcki->dwFlags & MMIO_DIRTY) {
        const std::int64_t at = ftello(hmmio->File);
        if (at < pmmcki->dwDataOffset)
            return MMIOERR_CANNOTSEEK;
        const DWORD size = DWORD(at - pmmcki->dwDataOffset);
        if (size != pmmcki->cksize) {
            if (!Seek(hmmio->File, std::int64_t(pmmcki->dwDataOffset) - 4) ||
                !WriteDword(hmmio->File, size) || !Seek(hmmio->File, at))
                return MMIOERR_CANNOTWRITE;
            pmmcki->cksize = size;
        }
        if ((size & 1) && std::fputc(0, hmmio->File) == EOF)
            return MMIOERR_CANNOTWRITE;
        pmmcki->dwFlags &= ~MMIO_DIRTY;
    }
    return Seek(hmmio->File, ChunkEnd(*pmmcki)) ? MMSYSERR_NOERROR : MMIOERR_CANNOTSEEK;
}

// The header goes at the current position with the caller's cksize, which mmioAscend corrects. For
// RIFF and LIST the id is set here and fccType follows, counted in the data. dwFlags becomes
// exactly MMIO_DIRTY.
MMRESULT mmioCreateChunk(HMMIO hmmio, MMCKINFO* pmmcki, UINT fuCreate) {
    if (!hmmio || !pmmcki)
        return MMSYSERR_INVALPARAM;
    if (!hmmio->Writes)
        return MMIOERR_CANNOTWRITE;
    const std::int64_t at = ftello(hmmio->File);
    if (at < 0)
        return MMIOERR_CANNOTSEEK;
    const bool grouping = fuCreate & (MMIO_CREATERIFF | MMIO_CREATELIST);
    if (grouping)
        pmmcki->ckid = (fuCreate & MMIO_CREATERIFF) ? RiffId : ListId;
    if (!WriteDword(hmmio->File, pmmcki->ckid) || !WriteDword(hmmio->File, pmmcki->cksize) ||
        (grouping && !WriteDword(hmmio->File, pmmcki->fccType)))
        return MMIOERR_CANNOTWRITE;
    pmmcki->dwDataOffset = DWORD(at + 8);
    pmmcki->dwFlags = MMIO_DIRTY;
    return MMSYSERR_NOERROR;
}

// ---- Temporary files

DWORD GetTempPath(DWORD nBufferLength, char* lpBuffer) {
    const char* folder = std::getenv("TMPDIR");
    // TMPDIR when set and not empty, otherwise /tmp, always with a trailing slash.
    std::string path = folder && *folder ? folder : "/tmp";
    if (path.back() != '/')
        path += '/';
    // If the buffer is missing or too small, the size needed with the terminator is returned;
    // otherwise the length without it: "/tmp/" needs 6 and returns 5.
    if (!lpBuffer || nBufferLength <= path.size())
        return DWORD(path.size() + 1);
    std::memcpy(lpBuffer, path.c_str(), path.size() + 1);
    return DWORD(path.size());
}

UINT GetTempFileName(const char* lpPathName, const char* lpPrefixString, UINT uUnique, char* lpTempFileName) {
    if (!lpPathName || !lpPrefixString || !lpTempFileName)
        return 0;
    std::string folder = lpPathName;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    const std::string prefix = std::string(lpPrefixString).substr(0, 3);
    const auto name = [&](UINT number) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04X", number & 0xFFFF);
        return folder + prefix + digits + ".tmp";
    };
    const auto give = [&](const std::string& path) {
        if (path.size() >= MAX_PATH)
            return false;
        std::memcpy(lpTempFileName, path.c_str(), path.size() + 1);
        return true;
    };
    // A nonzero uUnique only builds the name, creates no file and returns its low 16 bits.
    if (uUnique != 0)
        return give(name(uUnique)) ? uUnique & 0xFFFF : 0;
    const UINT start = UINT(::getpid() ^ MonotonicMs()) & 0xFFFF;
    for (UINT i = 0; i < 0xFFFF; ++i) {
        // Maps to 1 through 0xFFFF, never 0, since 0 reports failure: with start 0xFFFE, i = 0
        // gives 0xFFFF and i = 1 gives 1.
        const UINT number = (start + i) % 0xFFFF + 1;
        const std::string path = name(number);
        if (path.size() >= MAX_PATH)
            return 0;
        // O_EXCL skips names already in use, and the file is left created and empty for the
        // caller.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            // The length was checked just above, so this succeeds.
            give(path);
            return number;
        }
        // Any failure other than an existing name stops the search.
        if (errno != EEXIST)
            return 0;
    }
    return 0;
}

// ---- The test back-end

namespace {

bool backEndInstalled = false;

// Dropping the opens destroys their timers as well.
void Forget() {
    Wave().Opens.clear();
    Wave().Inputs.clear();
    Wave().Outputs.clear();
}

} // namespace

TWaveTestBackEnd::TWaveTestBackEnd() {
    // A second back-end while one exists throws.
    if (backEndInstalled)
        throw std::logic_error("one wave test back-end at a time");
    backEndInstalled = true;
    Forget();
}

TWaveTestBackEnd::~TWaveTestBackEnd() {
    Forget();
    backEndInstalled = false;
}

// The index returned is the device id for waveInOpen.
UINT TWaveTestBackEnd::AddInput() {
    Wave().Inputs.emplace_back();
    return UINT(Wave().Inputs.size() - 1);
}

UINT TWaveTestBackEnd::AddOutput() {
    Wave().Outputs.emplace_back();
    return UINT(Wave().Outputs.size() - 1);
}

// Appends; an unknown id throws std::out_of_range from at.
void TWaveTestBackEnd::Hear(UINT input, const std::string& audio) {
    Wave().Inputs.at(input).Heard += audio;
}

// A copy of all played bytes since the output was added; they are never cleared.
std::string TWaveTestBackEnd::Played(UINT output) const {
    return Wave().Outputs.at(output).Played;
}

int TWaveTestBackEnd::OpenDevices() const {
    return int(Wave().Opens.size());
}
