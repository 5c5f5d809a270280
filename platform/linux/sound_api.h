// The two Windows sound calls soundcheck makes, declared under their Windows names so the
// same main.cpp builds on Linux against our own sound layer.
#pragma once

#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;

constexpr UINT MB_ICONWARNING = 0x30;

// Starts the desktop's warning sound (or our own, where the theme has none); nonzero once
// it is playing, without waiting for it to end; zero when nothing could be started.
BOOL MessageBeep(UINT type);

// Plays a sine tone and returns when it has ended (but for a short lead that keeps the
// next tone gapless). Nonzero when it was heard; zero when it did not play, or when the
// frequency is outside 37 to 32767 Hz (nothing plays then).
BOOL Beep(DWORD frequency, DWORD duration_ms);
