#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace larkspindle::runtime {

struct PartDownloadOptions {
  std::string url;
  // Created or truncated (0666 before the umask) once a 200 answer arrives.
  std::string part_path;
  // Body bytes read at most; see HttpRequest::max_body.
  std::optional<std::size_t> max_body;
  // Pieces are written (and reported) once this many bytes have gathered,
  // and at the end; 0: every piece as it arrives.
  std::size_t piece_bytes = 0;
  // After the part file has been created for a 200 answer.
  std::function<void(const base::HttpResponse& head)> on_start;
  // After each piece has been written, with the bytes written so far; an
  // error stops the download and is kept as write_err.
  std::function<base::Error(int64_t bytes)> on_piece;
};

// What became of one download into a part file. Whenever it did not end
// with a complete 200 body written and closed, the part file is gone.
struct PartDownload {
  // Outcome and status of the exchange; the body is never kept.
  base::HttpResponse response;
  // The part file could not be created.
  base::Error open_err;
  // Writing failed, or on_piece stopped the download.
  base::Error write_err;
  // Closing the written file failed.
  base::Error close_err;
  int64_t bytes = 0;
  // SHA-256 (lower-case hex) of the bytes written.
  std::string sha256;

  bool Complete() const {
    return response.outcome == base::HttpOutcome::kResponse && response.status == 200 && !open_err && !write_err &&
           !close_err;
  }
};

// GET url (no added headers) streamed into the part file, digested as it is
// written.
PartDownload DownloadToPart(const base::HttpClient& http, const base::ContextPtr& ctx,
                            const PartDownloadOptions& options);

}  // namespace larkspindle::runtime
