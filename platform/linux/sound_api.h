// The two Windows sound calls soundcheck makes, declared under their Windows names so the
// same main.cpp builds on Linux against our own sound layer.
#pragma once

#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;

constexpr UINT MB_ICONWARNING = 0x30;

// Starts the desktop's warning sound; nonzero once it is playing, without waiting for it.
BOOL MessageBeep(UINT type);

// Plays a sine tone; returns about when it has been heard. Zero when no device plays it.
BOOL Beep(DWORD frequency, DWORD duration_ms);
