// Measures what slow clients cost the watch: the time the local service takes
// to answer /healthz on its own, and while 200 clients each hold a connection
// open by trickling a request head one byte at a time. Prints the medians of
// both and their ratio.
//
//   bench_service_slow_clients [--rounds R] [--slow N]
//
// The service is the built larkspindle next to this benchmark, started with
// "serve --listen 127.0.0.1:<free port>" in a temporary HOME.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "internal/base/http_client.h"
#include "internal/base/process.h"
#include "testing/raw_client.h"
#include "testing/service_fixture.h"
#include "testing/temp_dir.h"

namespace {

using namespace larkspindle;
using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::SelfDir;

// One /healthz round trip in milliseconds; negative when it did not answer.
double TimeHealth(const base::HttpClient& client, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  const auto start = Clock::now();
  const auto resp = client.Do(nullptr, req);
  const double ms = Ms(Clock::now() - start);
  return resp.outcome == base::HttpOutcome::kResponse && resp.status == 200 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  int slow_count = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--slow") == 0) slow_count = std::atoi(argv[i + 1]);
  }
  const larkspindle::testing::TempDir home;
  const int port = larkspindle::testing::FreePort();
  base::ProcessOptions opts;
  opts.argv = {SelfDir() + "/larkspindle", "serve", "--listen", "127.0.0.1:" + std::to_string(port)};
  opts.env = {{"HOME", home.path()}, {"CODEX_HOME", home.Join("codex")}, {"LARKSPINDLE_CONFIG", ""}};
  opts.stdout_to = base::ProcessOutput::Null();
  opts.stderr_to = base::ProcessOutput::Null();
  auto started = base::Process::Start(std::move(opts));
  if (started.err) {
    std::fprintf(stderr, "start larkspindle: %s\n", started.err.message().c_str());
    return 1;
  }
  auto service = started.value;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  const base::HttpClient client(base::HttpClientOptions{std::chrono::seconds(10)});
  const auto up_by = Clock::now() + std::chrono::seconds(10);
  while (TimeHealth(client, url) < 0 && Clock::now() < up_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Alternate: a round without slow clients, then one with them.
  std::vector<double> alone, crowded;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(TimeHealth(client, url));
    std::vector<std::unique_ptr<larkspindle::testing::RawClient>> slow;
    for (int i = 0; i < slow_count; ++i) {
      slow.push_back(std::make_unique<larkspindle::testing::RawClient>(port));
      slow.back()->Send("G");
    }
    for (auto& c : slow) c->Send("E");
    const double t = TimeHealth(client, url);
    if (t < 0) ++failed;
    crowded.push_back(t < 0 ? 10000 : t);
  }
  service->Kill();
  service->Wait();

  const double a = Median(alone), c = Median(crowded);
  std::printf("service /healthz, median of %d rounds\n", rounds);
  std::printf("  alone:                  %8.3f ms\n", a);
  std::printf("  beside %3d slow clients: %8.3f ms\n", slow_count, c);
  std::printf("  ratio:                  %8.2fx\n", a > 0 ? c / a : 0);
  std::printf("  unanswered within 10 s: %d of %d\n", failed, rounds);
  return 0;
}
