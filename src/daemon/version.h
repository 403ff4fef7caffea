/*
 * Build identity: the version text, its numeric form and the maker line.
 */
#pragma once
#include <cstdint>

inline constexpr const char* kVersionString = "5.2.b.20260302";
inline constexpr uint64_t kRevisionNumber = 5220260302ULL;
inline constexpr const char* kMakerLine = "Quorvan time synchronisation service for Linux";
