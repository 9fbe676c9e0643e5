/*
 * Streams one HTTP GET body into a part file and hashes it as it is written. on_headers creates or
 * truncates the file only for a 200 answer. on_chunk writes each chunk at once or gathers
 * fixed-size pieces, and the shared write lambda writes, hashes, counts and reports progress.
 * After Stream returns, any last partial piece is flushed and the file closed. Then either the
 * digest is kept or the part file is removed.
 */
#include "desktop-app/internal/runtime/part_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/files.h"

namespace larkspindle::runtime {

PartDownload DownloadToPart(const base::HttpClient& http, const base::ContextPtr& ctx,
                            const PartDownloadOptions& options) {
  PartDownload out;
  const std::string& part = options.part_path;
  int fd = -1;
  base::Sha256 hasher;
  std::string piece;
  if (options.piece_bytes > 0) piece.reserve(options.piece_bytes);

  auto write = [&](std::string_view data) -> bool {
    if (base::Error err = base::WriteAllFd(fd, data, part)) {
      out.write_err = err;
      return false;
    }
    hasher.Update(data);
    out.bytes += static_cast<int64_t>(data.size());
    if (options.on_piece) {
      if (base::Error err = options.on_piece(out.bytes)) {
        out.write_err = err;
        return false;
      }
    }
    return true;
  };

  base::HttpStreamHandler handler;
  handler.on_headers = [&](const base::HttpResponse& head) {
    if (head.status != 200) return false;
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      out.open_err = base::Error::FromErrno(errno, "open", part);
      return false;
    }
    if (options.on_start) options.on_start(head);
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (options.piece_bytes == 0) return write(chunk);
    while (!chunk.empty()) {
      // Take only what completes the current piece. With piece_bytes 4, 3 bytes held and a 6-byte
      // chunk, 1 byte fills a piece, the next 4 fill another, and 1 byte stays held.
      const size_t n = std::min(chunk.size(), options.piece_bytes - piece.size());
      piece.append(chunk.substr(0, n));
      chunk.remove_prefix(n);
      if (piece.size() == options.piece_bytes) {
        if (!write(piece)) return false;
        piece.clear();
      }
    }
    return true;
  };

  base::HttpRequest req;
  req.method = "GET";
  req.url = options.url;
  req.max_body = options.max_body;
  out.response = http.Stream(ctx, req, handler);

  const bool answered = out.response.outcome == base::HttpOutcome::kResponse && out.response.status == 200;
  // The leftover partial piece is written only after a full 200 answer with no earlier failure.
  if (answered && fd >= 0 && !out.write_err && !piece.empty()) (void)write(piece);
  if (fd >= 0) {
    if (::close(fd) != 0 && !out.close_err) out.close_err = base::Error::FromErrno(errno, "close", part);
    fd = -1;
  }
  if (answered && !out.open_err && !out.write_err && !out.close_err) {
    out.sha256 = hasher.FinishHex();
  } else {
    (void)base::RemoveIfExists(part);
  }
  return out;
}

}  // namespace larkspindle::runtime
