// The progress of a large build end to end: the real `vyrservice run` with the import plugin,
// followed over HTTP as a client does. Its own executable: the build takes minutes under the
// sanitizers on a loaded machine, longer than other cases may.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "service/test_util.h"
#include "support/service_process.h"

namespace vyr::rest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::HttpClient;
using testing_util::RunOptions;
using testing_util::ServiceProcess;
using testing_util::WaitFor;

const std::string kSamples = "/work/shared/samples";

// A large STEP file reports progress while it is read, meshed and written, as a client polling
// its status sees it: many values between 0 and 1, never going back, and 1 only at the end.
TEST(BuildProgressEndToEnd, ProgressOfALargeStepMovesThroughTheWholeImport) {
  const std::string molex = kSamples + "/step/Molex_SlimStack_54722-0804_2x40_P0.50mm_Vertical.step";
  if (!fs::exists(molex)) GTEST_SKIP() << "no sample " << molex;
  if (!fs::exists(ServiceProcess::binary()) || !fs::exists(ServiceProcess::importPlugin())) GTEST_SKIP() << "not built";
  RunOptions o;  // the plugin as the bundled configuration sets it: no pause between parts
  o.config = {{"Plugins",
               {{{"LibPath", ServiceProcess::importPlugin()},
                 {"Attrs", {{{"Key", "progress_pause_ms"}, {"Value", "0"}}}},
                 {"Extensions", {"step"}}}}}};
  ServiceProcess service(o);
  ASSERT_TRUE(service.ready()) << service.log();
  HttpClient http(service.restPort());
  fs::copy_file(molex, service.modelsDir() + "/molex.step");
  ASSERT_EQ(http.postJson("/v1/cache/models/", {{"url", "local://molex.step"}}).status, 202);

  std::vector<double> seen;  // each value that differs from the one before
  std::vector<std::chrono::steady_clock::time_point> when;
  std::string last;
  const bool built = WaitFor(
      [&] {
        auto r = http.get("/v1/cache/models/?store=local&path=molex.step");
        if (r.status != 200) return false;
        const json body = r.json();
        const double progress = body.value("progress", 0.0);
        if (seen.empty() || seen.back() != progress) {
          seen.push_back(progress);
          when.push_back(std::chrono::steady_clock::now());
        }
        last = r.body;
        return body.value("status", "") == "successed";
      },
      std::chrono::seconds(600));
  ASSERT_TRUE(built) << last;

  std::set<double> between;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) EXPECT_LE(seen[i - 1], seen[i]) << "progress went back at step " << i;
    if (seen[i] > 0 && seen[i] < 1) between.insert(seen[i]);
  }
  EXPECT_GE(between.size(), 5u) << "distinct values between 0 and 1: " << between.size();
  EXPECT_EQ(seen.back(), 1);
  // What a user watching the bar would see (informational; speed is not asserted here).
  std::chrono::milliseconds stall{0};
  for (size_t i = 1; i < when.size(); ++i)
    stall = std::max(stall, std::chrono::duration_cast<std::chrono::milliseconds>(when[i] - when[i - 1]));
  std::cout << "progress values: " << seen.size() << ", longest time without a change: " << stall.count()
            << " ms; value@ms:";
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(when[i] - when[0]);
    std::cout << " " << seen[i] << "@" << at.count();
  }
  std::cout << "\n";
}

}  // namespace
}  // namespace vyr::rest
