// Fixed-size binary record files.
#pragma once
#include <cstddef>

inline constexpr int kRecordOk = 0;
inline constexpr int kRecordFail = 6;

// Both return 0 or 6. origin is SEEK_SET / SEEK_CUR / SEEK_END.
int ReadRecords(const char* path, void* buffer, long firstRecord, int origin,
                std::size_t count, std::size_t size, std::size_t* recordsRead);
int WriteRecords(const char* path, const void* buffer, long firstRecord, int origin,
                 std::size_t count, std::size_t size);
