#include "executor/brokers/registry.h"

#include <algorithm>
#include <type_traits>

#include "executor/core/features.h"
#include "executor/core/log.h"

// Each adapter present in the tree is included here, so that its driver
// class can be created by name; naming the class also keeps the adapter's
// object in the program when it is linked from a static library.
#if __has_include("executor/brokers/paper/paper.h")
#include "executor/brokers/paper/paper.h"
#define EXECUTOR_HAS_PAPER true
#else
#define EXECUTOR_HAS_PAPER false
#endif
#if __has_include("executor/brokers/zerodha/zerodha.h")
#include "executor/brokers/zerodha/zerodha.h"
#define EXECUTOR_HAS_ZERODHA true
#else
#define EXECUTOR_HAS_ZERODHA false
#endif
#if __has_include("executor/brokers/dhan/dhan.h")
#include "executor/brokers/dhan/dhan.h"
#define EXECUTOR_HAS_DHAN true
#else
#define EXECUTOR_HAS_DHAN false
#endif
#if __has_include("executor/brokers/fyers/fyers.h")
#include "executor/brokers/fyers/fyers.h"
#define EXECUTOR_HAS_FYERS true
#else
#define EXECUTOR_HAS_FYERS false
#endif
#if __has_include("executor/brokers/angelone/angelone.h")
#include "executor/brokers/angelone/angelone.h"
#define EXECUTOR_HAS_ANGELONE true
#else
#define EXECUTOR_HAS_ANGELONE false
#endif
#if __has_include("executor/brokers/upstox/upstox.h")
#include "executor/brokers/upstox/upstox.h"
#define EXECUTOR_HAS_UPSTOX true
#else
#define EXECUTOR_HAS_UPSTOX false
#endif
#if __has_include("executor/brokers/fivepaisa/fivepaisa.h")
#include "executor/brokers/fivepaisa/fivepaisa.h"
#define EXECUTOR_HAS_FIVEPAISA true
#else
#define EXECUTOR_HAS_FIVEPAISA false
#endif
#if __has_include("executor/brokers/motilal/motilal.h")
#include "executor/brokers/motilal/motilal.h"
#define EXECUTOR_HAS_MOTILAL true
#else
#define EXECUTOR_HAS_MOTILAL false
#endif
#if __has_include("executor/brokers/mstock/mstock.h")
#include "executor/brokers/mstock/mstock.h"
#define EXECUTOR_HAS_MSTOCK true
#else
#define EXECUTOR_HAS_MSTOCK false
#endif
#if __has_include("executor/brokers/choice/choice.h")
#include "executor/brokers/choice/choice.h"
#define EXECUTOR_HAS_CHOICE true
#else
#define EXECUTOR_HAS_CHOICE false
#endif
#if __has_include("executor/brokers/nuvama/nuvama.h")
#include "executor/brokers/nuvama/nuvama.h"
#define EXECUTOR_HAS_NUVAMA true
#else
#define EXECUTOR_HAS_NUVAMA false
#endif
#if __has_include("executor/brokers/aliceblue/aliceblue.h")
#include "executor/brokers/aliceblue/aliceblue.h"
#define EXECUTOR_HAS_ALICEBLUE true
#else
#define EXECUTOR_HAS_ALICEBLUE false
#endif
#if __has_include("executor/brokers/sharekhan/sharekhan.h")
#include "executor/brokers/sharekhan/sharekhan.h"
#define EXECUTOR_HAS_SHAREKHAN true
#else
#define EXECUTOR_HAS_SHAREKHAN false
#endif
#if __has_include("executor/brokers/kotak/kotak.h")
#include "executor/brokers/kotak/kotak.h"
#define EXECUTOR_HAS_KOTAK true
#else
#define EXECUTOR_HAS_KOTAK false
#endif
#if __has_include("executor/brokers/groww/groww.h")
#include "executor/brokers/groww/groww.h"
#define EXECUTOR_HAS_GROWW true
#else
#define EXECUTOR_HAS_GROWW false
#endif
#if __has_include("executor/brokers/icici/icici.h")
#include "executor/brokers/icici/icici.h"
#define EXECUTOR_HAS_ICICI true
#else
#define EXECUTOR_HAS_ICICI false
#endif
#if __has_include("executor/brokers/hdfc/hdfc.h")
#include "executor/brokers/hdfc/hdfc.h"
#define EXECUTOR_HAS_HDFC true
#else
#define EXECUTOR_HAS_HDFC false
#endif
#if __has_include("executor/brokers/iifl/iifl.h")
#include "executor/brokers/iifl/iifl.h"
#define EXECUTOR_HAS_IIFL true
#else
#define EXECUTOR_HAS_IIFL false
#endif
#if __has_include("executor/brokers/indstocks/indstocks.h")
#include "executor/brokers/indstocks/indstocks.h"
#define EXECUTOR_HAS_INDSTOCKS true
#else
#define EXECUTOR_HAS_INDSTOCKS false
#endif
#if __has_include("executor/brokers/jainam/jainam.h")
#include "executor/brokers/jainam/jainam.h"
#define EXECUTOR_HAS_JAINAM true
#else
#define EXECUTOR_HAS_JAINAM false
#endif
#if __has_include("executor/brokers/paytm/paytm.h")
#include "executor/brokers/paytm/paytm.h"
#define EXECUTOR_HAS_PAYTM true
#else
#define EXECUTOR_HAS_PAYTM false
#endif
#if __has_include("executor/brokers/axis/axis.h")
#include "executor/brokers/axis/axis.h"
#define EXECUTOR_HAS_AXIS true
#else
#define EXECUTOR_HAS_AXIS false
#endif
#if __has_include("executor/brokers/sahi/sahi.h")
#include "executor/brokers/sahi/sahi.h"
#define EXECUTOR_HAS_SAHI true
#else
#define EXECUTOR_HAS_SAHI false
#endif
#if __has_include("executor/brokers/hdfcsky/hdfcsky.h")
#include "executor/brokers/hdfcsky/hdfcsky.h"
#define EXECUTOR_HAS_HDFCSKY true
#else
#define EXECUTOR_HAS_HDFCSKY false
#endif
#if __has_include("executor/brokers/shoonya/shoonya.h")
#include "executor/brokers/shoonya/shoonya.h"
#define EXECUTOR_HAS_SHOONYA true
#else
#define EXECUTOR_HAS_SHOONYA false
#endif
#if __has_include("executor/brokers/samco/samco.h")
#include "executor/brokers/samco/samco.h"
#define EXECUTOR_HAS_SAMCO true
#else
#define EXECUTOR_HAS_SAMCO false
#endif
#if __has_include("executor/brokers/xts_brokers/xts_brokers.h")
#include "executor/brokers/xts_brokers/xts_brokers.h"
#define EXECUTOR_HAS_XTS_BROKERS true
#else
#define EXECUTOR_HAS_XTS_BROKERS false
#endif

namespace executor::brokers {

// A class an adapter does not declare stays incomplete, which is how a
// missing class is told from a missing adapter.
class Paper; class Zerodha; class Dhan; class Fyers; class AngelOne; class Upstox; class FivePaisa; class Motilal; class MStock; class Choice; class Nuvama; class AliceBlue; class Sharekhan; class Kotak; class Groww; class Icici; class Hdfc; class Iifl; class IndStocks; class Jainam; class Paytm; class Axis; class Sahi; class HdfcSky; class Shoonya; class Samco; class NirmalBang; class Bigul; class Wisdom; class Rmoney; class Compositedge; class AnandRathi; class JmFinancial; class Smc; class Marwadi; class Arihant;

const std::array<ModuleRow, 22> MODULES = {{
    {"paper", "paper", "Paper"},
    {"zerodha", "zerodha", "Zerodha"},
    {"dhan", "dhan", "Dhan"},
    {"fyers", "fyers", "Fyers"},
    {"angelone", "angelone", "AngelOne"},
    {"upstox", "upstox", "Upstox"},
    {"fivepaisa", "fivepaisa", "FivePaisa"},
    {"motilal", "motilal", "Motilal"},
    {"mstock", "mstock", "MStock"},
    {"choice", "choice", "Choice"},
    {"nuvama", "nuvama", "Nuvama"},
    {"aliceblue", "aliceblue", "AliceBlue"},
    {"sharekhan", "sharekhan", "Sharekhan"},
    {"kotak", "kotak", "Kotak"},
    {"groww", "groww", "Groww"},
    {"icici", "icici", "Icici"},
    {"hdfc", "hdfc", "Hdfc"},
    {"iifl", "iifl", "Iifl"},
    {"indstocks", "indstocks", "IndStocks"},
    {"jainam", "jainam", "Jainam"},
    {"paytm", "paytm", "Paytm"},
    {"axis", "axis", "Axis"},
}};

const std::array<ModuleRow, 14> PHASE2 = {{
    {"sahi", "sahi", "Sahi"},
    {"hdfcsky", "hdfcsky", "HdfcSky"},
    {"shoonya", "shoonya", "Shoonya"},
    {"samco", "samco", "Samco"},
    {"nirmalbang", "xts_brokers", "NirmalBang"},
    {"bigul", "xts_brokers", "Bigul"},
    {"wisdom", "xts_brokers", "Wisdom"},
    {"rmoney", "xts_brokers", "Rmoney"},
    {"compositedge", "xts_brokers", "Compositedge"},
    {"anandrathi", "xts_brokers", "AnandRathi"},
    {"jmfinancial", "xts_brokers", "JmFinancial"},
    {"smc", "xts_brokers", "Smc"},
    {"marwadi", "xts_brokers", "Marwadi"},
    {"arihant", "xts_brokers", "Arihant"},
}};

namespace {

template <typename T, typename = void>
constexpr bool is_complete = false;
template <typename T>
constexpr bool is_complete<T, std::void_t<decltype(sizeof(T))>> = true;

template <typename T>
Lookup lookup(bool header, std::string_view component, std::string_view cls) {
  if (!header) return {{}, true, {}};
  std::string where = "executor/brokers/" + std::string(component);
  if constexpr (!is_complete<T>) {
    return {{}, false, where + " has no driver class " + std::string(cls)};
  } else if constexpr (!std::is_base_of_v<BrokerDriver, T> || !std::is_default_constructible_v<T>) {
    return {{}, false, std::string(cls) + " in " + where + " is not a driver made without arguments"};
  } else {
    return {[] { return std::unique_ptr<BrokerDriver>(std::make_unique<T>()); }, false, {}};
  }
}

struct Linked {
  std::string_view component;
  std::string_view cls;
  Lookup found;
};

const std::vector<Linked>& linked() {
  static const std::vector<Linked> table = {
      {"paper", "Paper", lookup<Paper>(EXECUTOR_HAS_PAPER, "paper", "Paper")},
      {"zerodha", "Zerodha", lookup<Zerodha>(EXECUTOR_HAS_ZERODHA, "zerodha", "Zerodha")},
      {"dhan", "Dhan", lookup<Dhan>(EXECUTOR_HAS_DHAN, "dhan", "Dhan")},
      {"fyers", "Fyers", lookup<Fyers>(EXECUTOR_HAS_FYERS, "fyers", "Fyers")},
      {"angelone", "AngelOne", lookup<AngelOne>(EXECUTOR_HAS_ANGELONE, "angelone", "AngelOne")},
      {"upstox", "Upstox", lookup<Upstox>(EXECUTOR_HAS_UPSTOX, "upstox", "Upstox")},
      {"fivepaisa", "FivePaisa", lookup<FivePaisa>(EXECUTOR_HAS_FIVEPAISA, "fivepaisa", "FivePaisa")},
      {"motilal", "Motilal", lookup<Motilal>(EXECUTOR_HAS_MOTILAL, "motilal", "Motilal")},
      {"mstock", "MStock", lookup<MStock>(EXECUTOR_HAS_MSTOCK, "mstock", "MStock")},
      {"choice", "Choice", lookup<Choice>(EXECUTOR_HAS_CHOICE, "choice", "Choice")},
      {"nuvama", "Nuvama", lookup<Nuvama>(EXECUTOR_HAS_NUVAMA, "nuvama", "Nuvama")},
      {"aliceblue", "AliceBlue", lookup<AliceBlue>(EXECUTOR_HAS_ALICEBLUE, "aliceblue", "AliceBlue")},
      {"sharekhan", "Sharekhan", lookup<Sharekhan>(EXECUTOR_HAS_SHAREKHAN, "sharekhan", "Sharekhan")},
      {"kotak", "Kotak", lookup<Kotak>(EXECUTOR_HAS_KOTAK, "kotak", "Kotak")},
      {"groww", "Groww", lookup<Groww>(EXECUTOR_HAS_GROWW, "groww", "Groww")},
      {"icici", "Icici", lookup<Icici>(EXECUTOR_HAS_ICICI, "icici", "Icici")},
      {"hdfc", "Hdfc", lookup<Hdfc>(EXECUTOR_HAS_HDFC, "hdfc", "Hdfc")},
      {"iifl", "Iifl", lookup<Iifl>(EXECUTOR_HAS_IIFL, "iifl", "Iifl")},
      {"indstocks", "IndStocks", lookup<IndStocks>(EXECUTOR_HAS_INDSTOCKS, "indstocks", "IndStocks")},
      {"jainam", "Jainam", lookup<Jainam>(EXECUTOR_HAS_JAINAM, "jainam", "Jainam")},
      {"paytm", "Paytm", lookup<Paytm>(EXECUTOR_HAS_PAYTM, "paytm", "Paytm")},
      {"axis", "Axis", lookup<Axis>(EXECUTOR_HAS_AXIS, "axis", "Axis")},
      {"sahi", "Sahi", lookup<Sahi>(EXECUTOR_HAS_SAHI, "sahi", "Sahi")},
      {"hdfcsky", "HdfcSky", lookup<HdfcSky>(EXECUTOR_HAS_HDFCSKY, "hdfcsky", "HdfcSky")},
      {"shoonya", "Shoonya", lookup<Shoonya>(EXECUTOR_HAS_SHOONYA, "shoonya", "Shoonya")},
      {"samco", "Samco", lookup<Samco>(EXECUTOR_HAS_SAMCO, "samco", "Samco")},
      {"xts_brokers", "NirmalBang", lookup<NirmalBang>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "NirmalBang")},
      {"xts_brokers", "Bigul", lookup<Bigul>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Bigul")},
      {"xts_brokers", "Wisdom", lookup<Wisdom>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Wisdom")},
      {"xts_brokers", "Rmoney", lookup<Rmoney>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Rmoney")},
      {"xts_brokers", "Compositedge", lookup<Compositedge>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Compositedge")},
      {"xts_brokers", "AnandRathi", lookup<AnandRathi>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "AnandRathi")},
      {"xts_brokers", "JmFinancial", lookup<JmFinancial>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "JmFinancial")},
      {"xts_brokers", "Smc", lookup<Smc>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Smc")},
      {"xts_brokers", "Marwadi", lookup<Marwadi>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Marwadi")},
      {"xts_brokers", "Arihant", lookup<Arihant>(EXECUTOR_HAS_XTS_BROKERS, "xts_brokers", "Arihant")},
  };
  return table;
}

}  // namespace

Lookup resolve_linked(std::string_view component, std::string_view cls) {
  for (const auto& l : linked())
    if (l.component == component && l.cls == cls) return l.found;
  return {{}, true, {}};
}

const BrokerDriver* DriverMap::find(std::string_view broker) const {
  for (const auto& [name, d] : entries_)
    if (name == broker) return d.get();
  return nullptr;
}

std::vector<std::string> DriverMap::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

void DriverMap::put(std::string broker, std::unique_ptr<BrokerDriver> driver) {
  for (auto& e : entries_) {
    if (e.first == broker) {
      e.second = std::move(driver);
      return;
    }
  }
  entries_.emplace_back(std::move(broker), std::move(driver));
}

DriverMap build_drivers(std::span<const ModuleRow> rows, const Resolver& resolve) {
  DriverMap out;
  for (const auto& row : rows) {
    std::string error;
    try {
      Lookup found = resolve(row.component, row.cls);
      if (found.component_missing) continue;
      if (!found.factory) throw std::runtime_error(found.error);
      auto driver = found.factory();
      if (!driver) throw std::runtime_error(std::string(row.cls) + " made no driver");
      out.put(std::string(row.broker), std::move(driver));
      continue;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    log::get("executor.brokers")->warn("broker driver {} not loaded: {}", row.broker, error);
  }
  return out;
}

std::vector<ModuleRow> rows_to_load(bool phase2) {
  std::vector<ModuleRow> rows(MODULES.begin(), MODULES.end());
  if (phase2) rows.insert(rows.end(), PHASE2.begin(), PHASE2.end());
  return rows;
}

namespace {
DriverMap& table() {
  static DriverMap built = build_drivers(rows_to_load(features::enabled("phase2_brokers")), resolve_linked);
  return built;
}
}  // namespace

const DriverMap& drivers() { return table(); }

void install_driver(std::string broker, std::unique_ptr<BrokerDriver> driver) {
  table().put(std::move(broker), std::move(driver));
}

const BrokerDriver& get(std::string_view broker) {
  const BrokerDriver* d = drivers().find(broker);
  if (!d) throw std::out_of_range("no driver for broker " + std::string(broker));
  return *d;
}

}  // namespace executor::brokers
