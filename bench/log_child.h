#pragma once

// The chatty service the log benchmarks supervise: a program that writes N
// log lines (some carrying credentials to redact) to its standard output and
// exits. It is the benchmark's own executable started as "<link> serve ...",
// so a supervisor locates and starts it exactly as it would start the
// service; what it writes is chosen by environment, never by what its output
// is, so only the destination differs between the runs compared.
//
//   LS_BENCH_LINES     how many lines (default 1,000,000)
//   LS_BENCH_BUFFERED  "1": 64 KiB blocks, as stdio does on a pipe; else one
//                      write(2) per line, as an unbuffered logger does
//   LS_BENCH_STAMP     when set, a file written at exit (by rename, so it is
//                      whole once it exists) with the monotonic clock at the
//                      start of main and after the last write, in nanoseconds

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace larkspindle::benchlog {

inline constexpr const char* kLinesEnv = "LS_BENCH_LINES";
inline constexpr const char* kBufferedEnv = "LS_BENCH_BUFFERED";
inline constexpr const char* kStampEnv = "LS_BENCH_STAMP";

inline long long MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Line i of the output, newline included. Every tenth line carries a token,
// every fiftieth a bearer credential and the home directory.
inline int FormatLine(long i, const std::string& home, char* buf, size_t size) {
  int len;
  if (i % 50 == 0) {
    len = std::snprintf(buf, size,
                        "2026/01/02 03:04:05 proxy request %ld Authorization: Bearer eyJhbGciOi.%ld config=%s/.larkspindle/config.json\n",
                        i, i * 7919, home.c_str());
  } else if (i % 10 == 0) {
    len = std::snprintf(buf, size, "2026/01/02 03:04:05 pairing ok device=watch-%ld token=%08lx%08lx status=200\n", i,
                        i * 2654435761UL, i ^ 0x5bd1e995UL);
  } else {
    len = std::snprintf(buf, size, "2026/01/02 03:04:05 GET /api/sessions/%ld 200 %ld.%03ldms bytes=%ld\n", i, i % 17,
                        i % 1000, 512 + i % 4096);
  }
  return std::min(len, static_cast<int>(size) - 1);
}

inline std::string EndLine(const std::string& value) { return "bench end " + value; }

inline bool WriteAll(const char* p, size_t len) {
  while (len > 0) {
    const ssize_t w = ::write(1, p, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// The child's main. With end given, one more line "bench end <end>" closes
// the output, so a reader can tell one run's end from another's.
inline int RunChild(const std::string& end = "") {
  const long long start = MonotonicNanos();
  const char* env = std::getenv(kLinesEnv);
  const long n = env ? std::atol(env) : 1000000;
  const char* buffered_env = std::getenv(kBufferedEnv);
  const bool buffered = buffered_env && std::strcmp(buffered_env, "1") == 0;
  std::string block;
  block.reserve(64 * 1024 + 1024);
  const char* home = std::getenv("HOME");
  const std::string h = home ? home : "/root";
  char buf[512];
  auto emit = [&](const char* p, size_t len) {
    if (!buffered) return WriteAll(p, len);
    block.append(p, len);
    if (block.size() < 64 * 1024) return true;
    const bool ok = WriteAll(block.data(), block.size());
    block.clear();
    return ok;
  };
  for (long i = 0; i < n; ++i) {
    const int len = FormatLine(i, h, buf, sizeof buf);
    if (!emit(buf, static_cast<size_t>(len))) return 1;
  }
  if (!end.empty()) {
    const std::string line = EndLine(end) + "\n";
    if (!emit(line.data(), line.size())) return 1;
  }
  if (!WriteAll(block.data(), block.size())) return 1;
  const long long finished = MonotonicNanos();
  if (const char* stamp = std::getenv(kStampEnv)) {
    const std::string tmp = std::string(stamp) + ".tmp";
    {
      std::ofstream out(tmp);
      out << start << ' ' << finished << '\n';
    }
    if (std::rename(tmp.c_str(), stamp) != 0) return 1;
  }
  return 0;
}

// The two clock readings of a stamp file; false until it exists.
inline bool ReadStamp(const std::string& path, long long* start, long long* finished) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *start >> *finished);
}

}  // namespace larkspindle::benchlog
