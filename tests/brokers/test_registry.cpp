// The driver registry: table order, the phase-2 switch, and adapters that
// are missing or broken.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "executor/brokers/registry.h"
#include "executor/core/log.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

namespace executor::brokers {
namespace test_registry {

using test::LogCapture;

struct Named : BrokerDriver {
  explicit Named(std::string_view n) { name = std::string(n); }
};


// Every class can be made, and names itself after its broker.
Lookup every_class(std::string_view component, std::string_view cls) {
  for (const auto& rows : {std::span<const ModuleRow>(MODULES), std::span<const ModuleRow>(PHASE2)})
    for (const auto& r : rows)
      if (r.component == component && r.cls == cls) return {[b = r.broker] { return std::make_unique<Named>(b); }, false, {}};
  return {{}, true, {}};
}

TEST(Registry, PhaseTwoBrokersComeOnlyWithTheSwitchAndAfterTheOthers) {
  DriverMap off = build_drivers(rows_to_load(false), every_class);
  DriverMap on = build_drivers(rows_to_load(true), every_class);
  ASSERT_EQ(off.size(), 22u);
  ASSERT_EQ(on.size(), 36u);
  EXPECT_EQ(off.names().front(), "paper");
  EXPECT_EQ(off.names().back(), "axis");
  EXPECT_FALSE(off.contains("sahi"));
  auto names = on.names();
  EXPECT_EQ(std::vector(names.begin(), names.begin() + 22), off.names());
  EXPECT_EQ(names[22], "sahi");
  EXPECT_EQ(names.back(), "arihant");
  for (const auto& [key, d] : on) EXPECT_EQ(d->name, key);
}

TEST(Registry, BrokenAdaptersAreLeftOutAndTheOthersLoad) {
  auto resolve = [](std::string_view component, std::string_view cls) -> Lookup {
    if (component == "dhan") return {{}, true, {}};  // adapter not in this build
    if (component == "fyers") return {{}, false, "executor/brokers/fyers has no driver class Fyers"};
    if (component == "angelone") return {[]() -> std::unique_ptr<BrokerDriver> { throw std::runtime_error("boom"); }, false, {}};
    return every_class(component, cls);
  };
  LogCapture cap;
  DriverMap got = build_drivers(rows_to_load(false), resolve);
  EXPECT_EQ(got.size(), 19u);
  auto names = got.names();
  EXPECT_EQ(std::vector(names.begin(), names.begin() + 3), (std::vector<std::string>{"paper", "zerodha", "upstox"}));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u) << cap.out.str();
  EXPECT_TRUE(lines[0].ends_with(" WARNING executor.brokers: broker driver fyers not loaded: executor/brokers/fyers has no driver class Fyers"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" WARNING executor.brokers: broker driver angelone not loaded: boom")) << lines[1];
}

void offers_one(Registrar& r) { r.add("One", [] { return std::make_unique<Named>("one"); }); }
void offers_nothing(Registrar&) {}

// Lookups among what adapter folders registered: a folder not in the
// program is missing (left out silently), a class its folder does not offer
// is an error (logged by build_drivers).
TEST(Registry, LookupsAmongRegisteredAdapters) {
  const LinkedAdapter adapters[] = {{"one", &offers_one}, {"bare", &offers_nothing}};
  Resolver resolve = resolver_of(adapters);
  struct Case {
    std::string_view component, cls;
    bool made, missing;
    std::string error;
  };
  const Case cases[] = {
      {"one", "One", true, false, ""},
      {"one", "Two", false, false, "executor/brokers/one has no driver class Two"},
      {"bare", "One", false, false, "executor/brokers/bare has no driver class One"},
      {"absent", "One", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + "/" + std::string(c.cls));
    Lookup got = resolve(c.component, c.cls);
    EXPECT_EQ(bool(got.factory), c.made);
    EXPECT_EQ(got.component_missing, c.missing);
    EXPECT_EQ(got.error, c.error);
    if (got.factory) {
      EXPECT_EQ(got.factory()->name, "one");
    }
  }
}

// Every adapter folder in the program is linked, and the paper adapter
// offers its driver through the same registration as any other.
TEST(Registry, PaperRegistersLikeAnyAdapter) {
  const auto& adapters = linked_adapters();
  EXPECT_TRUE(std::any_of(adapters.begin(), adapters.end(), [](const LinkedAdapter& a) { return a.component == "paper"; }));
  Lookup paper = resolve_linked("paper", "Paper");
  ASSERT_TRUE(paper.factory) << paper.error;
  EXPECT_EQ(paper.factory()->name, "paper");
  EXPECT_TRUE(resolve_linked("no_such_folder", "Paper").component_missing);
}

// The stream flag is declared, not detected: a driver that gives a stream
// must say so.
TEST(Registry, EveryLinkedDriverStatesItsStream) {
  for (const auto& a : linked_adapters()) {
    std::vector<Registration> offered;
    Registrar r(std::string(a.component), offered);
    a.register_drivers(r);
    for (const auto& o : offered) {
      auto driver = o.make();
      std::optional<StreamSpec> spec;
      try {
        spec = driver->stream_spec(Account{"acct", driver->name});
      } catch (const std::exception&) {
        continue;  // needs a logged-in account; nothing to learn here
      }
      if (spec) {
        EXPECT_TRUE(driver->has_stream) << o.component << "/" << o.cls;
      }
    }
  }
}

TEST(Registry, ProcessDriversWithoutTheSwitch) {
  if (const char* f = std::getenv("EXECUTOR_FEATURES"); f && std::string(f).find("phase2_brokers") != std::string::npos)
    GTEST_SKIP() << "run without phase2_brokers";
  EXPECT_LE(DRIVERS.size(), 22u);
  for (const auto& [key, d] : DRIVERS) EXPECT_EQ(d->name, key);
  try {
    get("sahi");
    ADD_FAILURE() << "sahi must not load without phase2_brokers";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no driver for broker sahi");
  }
  if (!DRIVERS.empty()) {
    EXPECT_EQ(&get(DRIVERS.names().front()), DRIVERS.begin()->second.get());
  }
}

// The process-wide map is built once, so the switched-on case runs in a
// child process of this same test program.
TEST(Registry, ProcessDriversWithTheSwitch) {
  if (std::getenv("REGISTRY_CHILD")) {
    EXPECT_LE(DRIVERS.size(), 36u);
    for (const auto& [key, d] : DRIVERS) EXPECT_EQ(d->name, key);
    auto names = DRIVERS.names();
    auto first_phase2 = std::find_if(names.begin(), names.end(), [](const std::string& n) {
      return std::any_of(PHASE2.begin(), PHASE2.end(), [&](const ModuleRow& r) { return r.broker == n; });
    });
    EXPECT_TRUE(std::all_of(first_phase2, names.end(), [](const std::string& n) {
      return std::any_of(PHASE2.begin(), PHASE2.end(), [&](const ModuleRow& r) { return r.broker == n; });
    }));
    return;
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = test::sh("REGISTRY_CHILD=1 EXECUTOR_FEATURES=phase2_brokers '" + self +
                    "' --gtest_filter=Registry.ProcessDriversWithTheSwitch");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace executor::brokers
