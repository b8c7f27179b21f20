// Every broker's declared book table read through the one row reader: a good
// row with each of the table's status words, a row missing each field the
// engine needs, unreadable quantities, an unknown side and an unknown status
// word. Then the readers a table names a field with, and every broker's
// declared funds table read from a good reply and from one missing each amount,
// and positions worked out from their sides.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "executor/brokers/kit/reply_tables.h"
#include "executor/brokers/unknown_statuses.h"

namespace executor::brokers {
namespace test_broker_kit_book {

namespace {

const kit::SideWords PLAIN_SIDES;

const kit::SideWords& sides_of(const kit::BookFields& f) { return f.sides ? *f.sides : PLAIN_SIDES; }

// A row that fills every field `f` declares (its first key), wrapped as the
// broker wraps its rows.
Json row_of(const kit::BookFields& f, const std::string& status_word) {
  Json r = Json::object();
  auto put = [&](const kit::Field& field, Json v) {
    if (!field.key.empty()) r[std::string(field.key)] = std::move(v);
  };
  put(f.id, "42");
  put(f.status, status_word);
  put(f.side, std::string(sides_of(f).word_for(Side::buy)));
  put(f.qty, "50");
  put(f.filled, 25);
  put(f.avg_price, "101.5");
  put(f.price, "102");
  put(f.tag, "ent7");
  put(f.symbol, "NIFTY25JAN23500CE");
  put(f.token, "40049");
  put(f.message, "broker says");
  put(f.exch, "NFO");
  if (!f.within.empty()) return Json{{std::string(f.within), r}, {"kind", "order"}};
  return r;
}

Json& inner(const kit::BookFields& f, Json& row) { return f.within.empty() ? row : row[std::string(f.within)]; }

std::vector<OrderState> read(const kit::BookFields& f, const Json& row) { return kit::book(f, Json::array({row})); }

std::string any_word(const kit::BookFields& f) { return f.statuses->words().front().first; }

// What the table alone reads as filled: a table whose adapter works the
// filled part out leaves it at 0.
std::int64_t filled_of(const kit::BookFields& f) { return f.filled_by_hook ? 0 : 25; }

}  // namespace

TEST(KitBook, EveryDeclaredTableIsComplete) {
  const auto tables = kit::declared_books();
  ASSERT_GE(tables.size(), 10u) << "the adapters' tables are declared when their libraries load";
  std::set<std::string_view> labels;
  for (const kit::BookFields* f : tables) {
    EXPECT_TRUE(labels.insert(f->label).second) << f->label << " is declared twice";
    for (const kit::Field* required : {&f->id, &f->status, &f->side, &f->qty})
      EXPECT_FALSE(required->key.empty()) << f->label;
    EXPECT_NE(f->filled.key.empty(), !f->filled_by_hook) << f->label << ": filled comes from the row or the hook";
    ASSERT_NE(f->statuses, nullptr) << f->label;
    EXPECT_FALSE(sides_of(*f).word_for(Side::buy).empty()) << f->label;
    EXPECT_FALSE(sides_of(*f).word_for(Side::sell).empty()) << f->label;
  }
}

TEST(KitBook, AGoodRowReadsEveryFieldUnderEachStatusWord) {
  for (const kit::BookFields* f : kit::declared_books()) {
    for (const auto& [word, status] : f->statuses->words()) {
      const auto book = read(*f, row_of(*f, word));
      ASSERT_EQ(book.size(), 1u) << f->label << " " << word;
      const OrderState& s = book[0];
      EXPECT_EQ(s.broker_order_id, "42") << f->label;
      EXPECT_EQ(s.status, status) << f->label << " " << word;
      EXPECT_EQ(s.qty, 50) << f->label;
      EXPECT_EQ(s.filled_qty, filled_of(*f)) << f->label;
      EXPECT_EQ(s.side, Side::buy) << f->label;
      if (!f->avg_price.key.empty()) {
        EXPECT_EQ(s.avg_price, f->avg_price.as == kit::As::paise ? Decimal("1.015") : Decimal("101.5")) << f->label;
      }
      if (!f->price.key.empty()) {
        const bool paise = f->price.as == kit::As::paise || f->price.as == kit::As::paise_price;
        EXPECT_EQ(s.price, paise ? Decimal("1.02") : Decimal("102")) << f->label;
      }
      if (!f->tag.key.empty()) {
        EXPECT_EQ(s.tag, "ent7") << f->label;
      }
      if (!f->symbol.key.empty()) {
        EXPECT_EQ(s.symbol, "NIFTY25JAN23500CE") << f->label;
      }
      if (!f->token.key.empty()) {
        EXPECT_EQ(s.exch_token, "40049") << f->label;
      }
      if (!f->exch.key.empty()) {
        EXPECT_EQ(s.exch, "NFO") << f->label;
      }
      const bool shown = f->say == kit::Say::always || status == BrokerStatus::rejected ||
                         status == BrokerStatus::cancelled;
      EXPECT_EQ(s.message, shown && !f->message.key.empty() ? "broker says" : "") << f->label << " " << word;
    }
  }
}

TEST(KitBook, ARowMissingAFieldReadsAsTheContractSays) {
  for (const kit::BookFields* f : kit::declared_books()) {
    const std::string word = any_word(*f);
    const std::string label(f->label);
    auto without = [&](const kit::Field& field) {
      Json row = row_of(*f, word);
      inner(*f, row).erase(std::string(field.key));
      return read(*f, row);
    };
    const auto no_id = without(f->id);
    if (f->skip_without_id) {
      EXPECT_TRUE(no_id.empty()) << label << ": a row naming no order is a total";
    } else {
      ASSERT_EQ(no_id.size(), 1u) << label;
      EXPECT_EQ(no_id[0].broker_order_id, "") << label;
    }
    // No status word: working, as brokers leave it out of rows on their way.
    const auto no_status = without(f->status);
    ASSERT_EQ(no_status.size(), 1u) << label;
    EXPECT_EQ(no_status[0].status, BrokerStatus::pending) << label;
    EXPECT_EQ(no_status[0].message, f->say == kit::Say::always && !f->message.key.empty() ? "broker says" : "")
        << label;
    const auto no_side = without(f->side);
    ASSERT_EQ(no_side.size(), 1u) << label;
    EXPECT_EQ(no_side[0].side, std::nullopt) << label;
    EXPECT_EQ(no_side[0].filled_qty, filled_of(*f)) << label;
    EXPECT_EQ(without(f->qty).at(0).qty, 0) << label;
    EXPECT_EQ(without(f->filled).at(0).filled_qty, 0) << label;
  }
}

TEST(KitBook, AnUnreadableQuantityRefusesTheWholeRead) {
  for (const kit::BookFields* f : kit::declared_books()) {
    for (const kit::Field* field : {&f->filled, &f->qty}) {
      if (field->key.empty()) continue;
      // A reader that cuts fractions reads "7.5" as 7 (see FieldReaders).
      const bool cuts = field->as == kit::As::cut_quantity;
      for (const Json& bad : {Json("ten"), Json(cuts ? "7.5.1" : "7.5"), cuts ? Json("7,5") : Json(74.5), Json(true),
                              Json::object()}) {
        Json row = row_of(*f, any_word(*f));
        inner(*f, row)[std::string(field->key)] = bad;
        // The broken row comes after a good one: the read still fails whole.
        const Json rows = Json::array({row_of(*f, any_word(*f)), row});
        try {
          kit::book(*f, rows);
          ADD_FAILURE() << f->label << " read " << bad.dump() << " as a quantity";
        } catch (const kit::Unreadable& e) {
          const std::string want = std::string(f->label) + ": \"" + std::string(field->key) + "\" is not a whole number";
          EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        }
      }
    }
  }
}

TEST(KitBook, ANegativeOrderedOrFilledQuantityRefusesTheRead) {
  for (const kit::BookFields* f : kit::declared_books()) {
    for (const kit::Field* field : {&f->filled, &f->qty}) {
      // A reader of sizes takes a signed quantity as its size.
      if (field->key.empty() || field->as == kit::As::size) continue;
      for (const Json& bad : {Json(-5), Json("-5"), Json(-5.0)}) {
        Json row = row_of(*f, any_word(*f));
        inner(*f, row)[std::string(field->key)] = bad;
        try {
          kit::book(*f, Json::array({row_of(*f, any_word(*f)), row}));
          ADD_FAILURE() << f->label << " read " << bad.dump() << " as a quantity";
        } catch (const kit::Unreadable& e) {
          EXPECT_EQ(std::string(e.what()),
                    std::string(f->label) + ": \"" + std::string(field->key) + "\" is a negative quantity: -5");
        }
      }
    }
  }
}

TEST(KitBook, AnUnknownSideOrStatusWordIsNeverGuessed) {
  for (const kit::BookFields* f : kit::declared_books()) {
    const std::string label(f->label);
    Json row = row_of(*f, any_word(*f));
    inner(*f, row)[std::string(f->side.key)] = "SIDEWAYS";
    const auto sideways = read(*f, row);
    ASSERT_EQ(sideways.size(), 1u) << label;
    EXPECT_EQ(sideways[0].side, std::nullopt) << label;
    EXPECT_EQ(sideways[0].filled_qty, filled_of(*f)) << label;

    Json unknown = row_of(*f, "NEVER HEARD OF");
    const auto book = read(*f, unknown);
    ASSERT_EQ(book.size(), 1u) << label;
    EXPECT_EQ(book[0].status, BrokerStatus::pending) << label;
    const std::string said = label + " sent the order status \"NEVER HEARD OF\", which this executor does not "
                                     "know; it is read as working.";
    EXPECT_EQ(book[0].message.rfind(said, 0), 0u) << book[0].message;
    if (f->say == kit::Say::always && !f->message.key.empty()) {
      EXPECT_EQ(book[0].message, said + " broker says");
    }
  }
}

// Each broker's unknown word is kept once for the trader's notice, whether a
// book table or a status table alone met it; a row without a word is none.
TEST(KitBook, AnUnknownStatusWordIsToldOncePerBrokerAndWord) {
  take_unknown_statuses();
  for (const kit::BookFields* f : kit::declared_books())
    for (int again = 0; again < 2; ++again) read(*f, row_of(*f, " WORD NO TABLE HOLDS "));
  read(*kit::declared_books().front(), row_of(*kit::declared_books().front(), ""));
  const kit::StatusWords table = {{"open", BrokerStatus::open}};
  for (std::string_view word : {"open", "parked", " parked", "", "PARKED"}) table(word, "Table");
  std::vector<UnknownStatus> want;
  std::set<std::string> labels;
  for (const kit::BookFields* f : kit::declared_books())
    if (labels.insert(std::string(f->label)).second) want.push_back({std::string(f->label), "WORD NO TABLE HOLDS"});
  want.push_back({"Table", "parked"});
  EXPECT_EQ(take_unknown_statuses(), want);
  EXPECT_TRUE(take_unknown_statuses().empty()) << "each pair is told once";
  EXPECT_EQ(unknown_status_notice({"Upstox", "X"}),
            "Upstox answered an order status this executor does not know: 'X'; the order is kept as working");
}

// A book read carries what it learnt of one row's layout and status word to
// the next: rows whose members stand in another order, rows that lack a
// member the one before had, and words seen before (known or not) must
// read exactly as each row read alone.
TEST(KitBook, EachRowOfABookReadsAsItWouldAlone) {
  for (const kit::BookFields* f : kit::declared_books()) {
    std::vector<std::string> words;
    for (const auto& [word, status] : f->statuses->words()) words.push_back(word);
    words.insert(words.end(), {"NEVER HEARD OF", "", "NEVER HEARD OF", words.front()});
    Json rows = Json::array();
    for (std::size_t i = 0; i < words.size(); ++i) {
      Json row = row_of(*f, words[i]);
      Json& in = inner(*f, row);
      in[std::string(f->id.key)] = std::to_string(100 + i);
      if (i % 3 == 1) {
        std::vector<std::string> keys;
        for (const auto& item : in.items()) keys.insert(keys.begin(), item.key());
        Json flipped = Json::object();
        for (const std::string& k : keys) flipped[k] = in[k];
        in = std::move(flipped);
      }
      if (i % 3 == 2) {
        for (const kit::Field* gone : {&f->tag, &f->symbol, &f->message, &f->filled})
          if (!gone->key.empty()) in.erase(std::string(gone->key));
      }
      rows.push_back(std::move(row));
    }
    const auto book = kit::book(*f, rows);
    ASSERT_EQ(book.size(), rows.size()) << f->label;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Json& in = inner(*f, rows[i]);
      EXPECT_EQ(book[i], kit::book_row(*f, in)) << f->label << " row " << i << ": " << in.dump();
      EXPECT_EQ(book[i].broker_order_id, std::to_string(100 + i)) << f->label;
    }
  }
}

TEST(KitBook, FieldReaders) {
  const Json row = {{"paise", 10150},   {"zero", 0},           {"epoch", 1737345600},       {"epoch_ms", 1737345600000},
                    {"iso", "2025-01-20T09:15:00"}, {"dmy", "20-01-2025 09:15"}, {"dmony", "20-Jan-2025 09:15:00"},
                    {"junk", "soon"}, {"whole", "10.00"}, {"blank", " "},        {"float_id", 1.2e15},
                    {"part_id", 1.5}, {"token", " 40049 "}, {"token0", "0"}};
  using kit::As;
  using kit::Field;
  EXPECT_EQ(kit::decimal_of(row, Field{"paise", {}, As::paise}), Decimal("101.5"));
  EXPECT_EQ(kit::decimal_of(row, Field{"zero", {}, As::paise}, As::price), std::nullopt);
  EXPECT_EQ(kit::decimal_of(row, Field{"zero", {}, As::paise}), Decimal(0));
  EXPECT_EQ(kit::decimal_of(row, Field{"zero"}, As::price), std::nullopt);
  EXPECT_EQ(kit::decimal_of(row, Field{"zero"}, As::decimal), Decimal(0));
  EXPECT_EQ(kit::decimal_of(row, Field{"junk"}), std::nullopt);
  // 2025-01-20 04:00 UTC is 09:30 in India; 20:00 UTC would be the next day.
  for (const char* key : {"epoch", "epoch_ms"}) EXPECT_EQ(kit::text_of(row, Field{key, {}, As::epoch}), "2025-01-20");
  const Json late = {{"t", 1737403200}};
  EXPECT_EQ(kit::text_of(late, Field{"t", {}, As::epoch}), "2025-01-21");
  for (const char* key : {"iso", "dmy", "dmony"}) EXPECT_EQ(kit::text_of(row, Field{key, {}, As::date_text}), "2025-01-20") << key;
  EXPECT_EQ(kit::text_of(row, Field{"junk", {}, As::date_text}), "");
  EXPECT_EQ(kit::quantity_of(row, Field{"whole"}, "X"), 10);
  EXPECT_EQ(kit::quantity_of(row, Field{"blank"}, "X"), 0);
  EXPECT_EQ(kit::quantity_of(row, Field{"missing", "blank"}, "X"), 0);
  EXPECT_EQ(kit::quantity_of(Json{{"n", " 75 "}}, Field{"missing", "n"}, "X"), 75);
  // A side's size: signed or not, the same quantity; no laxer than a quantity.
  for (const Json& v : {Json(-50), Json("-50"), Json(50), Json("-50.0")})
    EXPECT_EQ(kit::quantity_of(Json{{"q", v}}, Field{"q", {}, As::size}, "X"), 50) << v.dump();
  for (const Json& v : {Json("-7.5"), Json(-7.5), Json("lots"), Json(true)})
    EXPECT_THROW(kit::quantity_of(Json{{"q", v}}, Field{"q", {}, As::size}, "X"), kit::Unreadable) << v.dump();
  // A fraction refuses a quantity whether the broker wrote text or a number;
  // zeros after the point are still a whole number.
  for (const As as : {As::quantity, As::grouped_quantity}) {
    for (const Json& v : {Json(75.0), Json("75.0"), Json(75)})
      EXPECT_EQ(kit::quantity_of(Json{{"q", v}}, Field{"q", {}, as}, "X"), 75) << v.dump();
    for (const Json& v : {Json(75.9), Json("75.9"), Json(-0.5), Json(1e20)})
      EXPECT_THROW(kit::quantity_of(Json{{"q", v}}, Field{"q", {}, as}, "X"), kit::Unreadable) << v.dump();
  }
  EXPECT_EQ(kit::id_text(reader::member(row, "float_id")), "1200000000000000");
  EXPECT_EQ(kit::id_text(reader::member(row, "part_id")), std::nullopt);
  EXPECT_EQ(kit::token_of(row, Field{"token"}), "40049");
  EXPECT_EQ(kit::token_of(row, Field{"token0"}), "0") << "a text is the broker's own";
  EXPECT_EQ(kit::token_of(row, Field{"zero"}), std::nullopt) << "the number 0 is none";
  // Paise where zero is no price, whichever field it stands for.
  const std::pair<Json, std::optional<Decimal>> paise[] = {
      {Json(12345), Decimal("123.45")}, {Json("12345"), Decimal("123.45")}, {Json(100), Decimal("1")},
      {Json(0), std::nullopt},          {Json(""), std::nullopt},           {Json("abc"), std::nullopt},
      {Json(nullptr), std::nullopt}};
  for (const auto& [v, want] : paise)
    for (As fit : {As::decimal, As::price})
      EXPECT_EQ(kit::decimal_of(Json{{"p", v}}, Field{"p", {}, As::paise_price}, fit), want) << v;
  // A third key, read when the first two are blank; a failure names the key read.
  const Field three{.key = "a", .alt = "b", .alt2 = "c"};
  EXPECT_EQ(kit::text_of(Json{{"a", ""}, {"b", nullptr}, {"c", "third"}}, three), "third");
  EXPECT_EQ(kit::text_of(Json{{"a", ""}, {"b", "second"}, {"c", "third"}}, three), "second");
  EXPECT_EQ(kit::text_of(Json{{"b", 0}, {"c", "third"}}, three), "0") << "zero is not blank";
  try {
    kit::quantity_of(Json{{"c", "lots"}}, three, "X");
    ADD_FAILURE() << "read \"lots\" as a quantity";
  } catch (const kit::Unreadable& e) {
    EXPECT_STREQ(e.what(), "X: \"c\" is not a whole number: lots");
  }
}

TEST(KitBook, AStatusWordReadExactlyIsNoneOfTheTableWithBlanksAroundIt) {
  static const kit::StatusWords words = {{"OPEN", BrokerStatus::open}};
  const kit::BookFields exact{.label = "X", .id = {"id"}, .status = {"s", {}, kit::As::text}, .statuses = &words};
  const kit::BookFields trimmed{.label = "X", .id = {"id"}, .status = {"s"}, .statuses = &words};
  const Json framed = {{"id", "1"}, {"s", " OPEN"}};
  EXPECT_EQ(kit::book_row(exact, Json{{"id", "1"}, {"s", "open"}})->status, BrokerStatus::open);
  EXPECT_EQ(kit::book_row(trimmed, framed)->status, BrokerStatus::open);
  const OrderState s = *kit::book_row(exact, framed);
  EXPECT_EQ(s.status, BrokerStatus::pending);
  EXPECT_EQ(s.message, "X sent the order status \" OPEN\", which this executor does not know; it is read as working.");
}

TEST(KitBook, AHookMayFindARowNamesNoOrder) {
  static const kit::StatusWords words = {{"OPEN", BrokerStatus::open}};
  kit::BookFields f{.label = "X", .id = {"id"}, .status = {"s"}, .qty = {"q"}, .statuses = &words};
  const Json rows = Json::array({{{"id", "0"}, {"q", 1}}, {{"id", "7"}, {"q", 2}}});
  const kit::MoreOrder zero_is_none = [](OrderState& s, const Json&) {
    if (s.broker_order_id == "0") s.broker_order_id.clear();
  };
  EXPECT_EQ(kit::book(f, rows, zero_is_none).size(), 2u) << "a table that reads rows without an id keeps it";
  f.skip_without_id = true;
  const auto book = kit::book(f, rows, zero_is_none);
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].qty, 2);
}

TEST(KitBook, ARowLeftOutIsNeverRead) {
  static const kit::StatusWords words = {{"OPEN", BrokerStatus::open}};
  const kit::BookFields f{.label = "X", .id = {"id"}, .status = {"s"}, .qty = {"q"}, .statuses = &words,
                          .within = "order"};
  // The other segment's row holds a quantity that would refuse the whole read.
  const Json rows = Json::array({{{"order", {{"id", "1"}, {"q", "abc"}, {"seg", "EQ"}}}},
                                 {{"order", {{"id", "2"}, {"q", 75}, {"seg", "FO"}}}}});
  EXPECT_THROW(kit::book(f, rows), kit::Unreadable);
  std::vector<std::string> hooked;
  const auto book = kit::book(
      f, rows, [](const Json& r) { return r.value("seg", "") == "FO"; },
      [&](OrderState& s, const Json& r) { hooked.push_back(s.broker_order_id + r.value("seg", "")); });
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].qty, 75);
  EXPECT_EQ(hooked, std::vector<std::string>{"2FO"}) << "both the filter and the hook see the row inside its wrapper";
}

TEST(KitBook, APositionsAverageIsTheSideItHolds) {
  const kit::PositionFields f{.label = "X", .symbol = {"sym"}, .net = {"net"}, .avg_price = {"avg"},
                              .buy_avg = {"buy", {}, kit::As::price}, .sell_avg = {"sell", {}, kit::As::price}};
  const Json sides = {{"buy", "101.5"}, {"sell", "99"}};
  auto avg = [&](Json row) {
    row.update(sides);
    return kit::position_row(f, row)->avg_price;
  };
  EXPECT_EQ(avg({{"net", 75}}), Decimal("101.5"));
  EXPECT_EQ(avg({{"net", -75}}), Decimal("99"));
  EXPECT_EQ(avg({{"net", 0}}), std::nullopt) << "a flat position has no average";
  EXPECT_EQ(avg({{"net", 75}, {"avg", "100"}}), Decimal("100")) << "an average sent comes first";
  EXPECT_EQ(kit::position_row(f, Json{{"net", 75}, {"buy", 0}})->avg_price, std::nullopt);
}

namespace {

// `data` with `v` at the place `path` names ("a/b": under the map "a").
void put_at(Json& data, std::string_view path, Json v) {
  Json* at = &data;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos; path.remove_prefix(slash + 1))
    at = &(*at)[std::string(path.substr(0, slash))];
  (*at)[std::string(path)] = std::move(v);
}

// A funds reply with each amount the table declares under its first key.
Json funds_of(const kit::FundsFields& f, std::string_view without = {}) {
  Json data = Json::object();
  auto put = [&](const kit::Field& field, Json v) {
    if (!field.key.empty() && field.key != without) put_at(data, field.key, std::move(v));
  };
  put(f.available, "1500.5");
  put(f.used, 250);
  put(f.total, "2000");
  return data;
}

std::optional<Decimal> sum_of(const std::optional<Decimal>& a, const std::optional<Decimal>& b) {
  return a && b ? std::optional(*a + *b) : std::nullopt;
}

}  // namespace

TEST(KitFunds, EveryDeclaredTableReadsAGoodReply) {
  const auto tables = kit::declared_funds();
  ASSERT_GE(tables.size(), 10u) << "the adapters' funds tables are declared when their libraries load";
  std::set<std::string_view> labels;
  for (const kit::FundsFields* f : tables) {
    const std::string label(f->label);
    EXPECT_TRUE(labels.insert(f->label).second) << label << " is declared twice";
    ASSERT_FALSE(f->available.key.empty()) << label << ": funds say what is free to trade";
    const Funds got = kit::funds(*f, funds_of(*f));
    EXPECT_EQ(got.available, Decimal("1500.5")) << label;
    const std::optional<Decimal> used = f->used.key.empty() ? std::nullopt : std::optional(Decimal(250));
    EXPECT_EQ(got.used, used) << label;
    EXPECT_EQ(got.total, f->total.key.empty() ? sum_of(got.available, used) : std::optional(Decimal(2000))) << label;
    if (!f->available.alt.empty()) {
      Json by_alt = funds_of(*f, f->available.key);
      put_at(by_alt, f->available.alt, "99");
      EXPECT_EQ(kit::funds(*f, by_alt).available, Decimal(99)) << label << ": the second key stands in for the first";
    }
  }
}

TEST(KitFunds, AnAmountMissingOrUnreadableIsAbsentNeverZero) {
  for (const kit::FundsFields* f : kit::declared_funds()) {
    const std::string label(f->label);
    for (const kit::Field* field : {&f->available, &f->used, &f->total}) {
      if (field->key.empty()) continue;
      Json missing = funds_of(*f, field->key);
      Json unreadable = funds_of(*f);
      put_at(unreadable, field->key, "soon");
      for (const Json& data : {missing, unreadable}) {
        const Funds got = kit::funds(*f, data);
        const Funds good = kit::funds(*f, funds_of(*f));
        const bool alt_given = field == &f->available && !f->available.alt.empty() &&
                               (f->available.alt == f->total.key);
        if (field == &f->available) {
          EXPECT_EQ(got.available, alt_given ? good.total : std::nullopt) << label << " " << data.dump();
        } else if (field == &f->used) {
          EXPECT_EQ(got.used, std::nullopt) << label;
          EXPECT_EQ(got.available, good.available) << label;
        } else {
          // A whole the broker did not send: what is free and what is used,
          // when both are read, unless the broker's whole is its own figure.
          EXPECT_EQ(got.total, f->parts_make_total ? sum_of(got.available, got.used) : std::nullopt) << label;
        }
        if (field != &f->total && f->total.key.empty()) {
          EXPECT_EQ(got.total, std::nullopt) << label << ": no whole from one part";
        }
      }
    }
  }
  EXPECT_EQ(kit::funds(*kit::declared_funds().front(), Json::array()), Funds{}) << "a reply that is no map";
}

TEST(KitFunds, NamedAmountsReadTitledRows) {
  const Json rows = Json::array({Json{{"title", " Available Balance "}, {"amount", "10.5"}}, Json("heading"),
                                 Json{{"title", "Used"}}, Json{{"title", "available balance"}, {"amount", 12}}});
  const Json named = kit::named_amounts(rows, "title", "amount");
  EXPECT_EQ(named, (Json{{"available balance", 12}})) << "trimmed, in lower case, the last row counting";
  EXPECT_EQ(kit::named_amounts(Json::object(), "title", "amount"), Json::object());
  const kit::FundsFields table{.label = "t", .available = {"available balance"}, .used = {"used"}};
  EXPECT_EQ(kit::funds(table, named).available, Decimal(12));
  EXPECT_EQ(kit::funds(table, named).total, std::nullopt);
}

// A position worked out from its sides: the day's and the carried
// quantities, each at its value or rate, and the net where the broker sends it.
TEST(KitPositions, SidesGiveTheNetAndTheAverage) {
  const std::map<std::string, std::string, std::less<>> exchanges = {{"NSE", "NFO"}};
  const kit::PositionFields signed_carry{.label = "T", .net = {"net"}, .exch = {"ex"}, .bought = {"b", "b_all"},
                                         .sold = {"s", {}, kit::As::size}, .bought_value = {"bv"},
                                         .sold_rate = {"sr"}, .carried = {"on"}, .carried_rate = {"op"},
                                         .exchanges = &exchanges, .needs_exch = true};
  const kit::PositionFields per_side{.label = "T", .bought = {"b"}, .bought_carried = {"cb"}, .sold = {"s"},
                                     .sold_carried = {"cs"}, .bought_rate = {"br"}, .bought_carried_value = {"cbv"},
                                     .sold_value = {"sv"}, .sold_carried_rate = {"csr"}};
  const kit::PositionFields net_and_values{.label = "T", .net = {"net"}, .bought = {"b"}, .sold = {"s"},
                                           .buy_avg = {"ba", {}, kit::As::price}, .bought_value = {"bv"},
                                           .sold_value = {"sv"}, .needs_value = true};
  struct Case {
    const char* what;
    const kit::PositionFields* f;
    Json row;
    std::int64_t net;
    std::optional<Decimal> avg;
  };
  const Case cases[] = {
      {"carried long joins the buys", &signed_carry, {{"ex", "NSE"}, {"on", 50}, {"op", 100}, {"b", 25}, {"bv", 2600}},
       75, Decimal(7600) / Decimal(75)},
      {"carried short joins the sells", &signed_carry,
       {{"ex", "NSE"}, {"on", "-10"}, {"op", 10}, {"s", 10}, {"sr", 13}},
       -20, Decimal("11.5")},
      {"a signed sell is its size", &signed_carry, {{"ex", "NSE"}, {"s", -4}, {"sr", 5}}, -4, Decimal(5)},
      {"a side's whole stands alone", &signed_carry,
       {{"ex", "NSE"}, {"on", 50}, {"op", 100}, {"b_all", 75}, {"bv", 2600}},
       75, Decimal(7600) / Decimal(75)},
      {"the net as sent wins", &signed_carry, {{"ex", "NSE"}, {"net", -3}, {"b", 25}}, -3, std::nullopt},
      {"a value not sent is 0", &signed_carry, {{"ex", "NSE"}, {"b", 10}}, 10, Decimal(0)},
      {"flat has no average", &per_side, {{"b", 5}, {"br", 10}, {"s", 5}, {"sv", 60}}, 0, std::nullopt},
      {"carried at its value", &per_side, {{"cb", 20}, {"cbv", 4000}, {"b", 20}, {"br", 300}}, 40, Decimal(250)},
      {"carried at its rate", &per_side, {{"cs", 10}, {"csr", 30}, {"s", 10}, {"sv", 500}}, -20, Decimal(40)},
      {"a carry below 0 adds nothing", &per_side, {{"cb", -5}, {"s", 10}, {"sv", 300}}, -10, Decimal(30)},
      {"a sent net is priced by its side", &net_and_values, {{"net", 5}, {"b", 10}, {"bv", 200}}, 5, Decimal(20)},
      {"the side's own average first", &net_and_values, {{"net", 5}, {"b", 5}, {"ba", 12}, {"bv", 100}}, 5,
       Decimal(12)},
      {"an own average of 0 is none", &net_and_values, {{"b", 10}, {"s", 5}, {"ba", 0}, {"bv", 200}}, 5, Decimal(20)},
      {"a needed value not sent", &net_and_values, {{"b", 10}}, 10, std::nullopt},
      {"a needed value that is no number", &net_and_values, {{"s", 4}, {"sv", "n/a"}}, -4, std::nullopt},
      {"a needed value of 0 is sent", &net_and_values, {{"s", 4}, {"sv", 0}}, -4, Decimal(0)},
      {"a sent net with no quantity on its side", &net_and_values, {{"net", -3}, {"b", 3}, {"bv", 30}}, -3,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Position> p = kit::position_row(*c.f, c.row);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->net_qty, c.net) << c.what;
    EXPECT_EQ(p->avg_price, c.avg) << c.what;
  }
  EXPECT_EQ(kit::position_row(signed_carry, Json{{"ex", "NSE"}})->exch, "NFO");
  EXPECT_EQ(kit::position_row(signed_carry, Json{{"ex", "MCX"}, {"b", 5}}), std::nullopt) << "no exchange it trades";
  for (const Json& bad : {Json{{"ex", "NSE"}, {"on", "5.5"}}, Json{{"ex", "NSE"}, {"b_all", "lots"}},
                          Json{{"cb", true}}}) {
    const kit::PositionFields& f = bad.contains("ex") ? signed_carry : per_side;
    EXPECT_THROW(kit::position_row(f, bad), kit::Unreadable) << bad.dump();
  }
  // A day's bought or sold quantity below zero counts nothing: the read is
  // refused, on either path to the net, while a sent net stays signed.
  const kit::PositionFields averaged{.label = "T", .avg_price = {"ap"}, .bought = {"b"}, .sold = {"s"}};
  const std::pair<const kit::PositionFields*, Json> negative[] = {
      {&signed_carry, {{"ex", "NSE"}, {"b", -25}, {"bv", 2600}}},
      {&per_side, {{"s", "-10"}, {"sv", 300}}},
      {&net_and_values, {{"net", 5}, {"b", -5}, {"bv", 100}}},
      {&averaged, {{"b", 10}, {"s", -4}}},
  };
  for (const auto& [f, row] : negative) {
    try {
      kit::position_row(*f, row);
      ADD_FAILURE() << "read " << row.dump();
    } catch (const kit::Unreadable& e) {
      EXPECT_NE(std::string(e.what()).find("is a negative quantity: -"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(kit::position_row(averaged, Json{{"b", 10}, {"s", 4}})->net_qty, 6);
  // A side whose quantities add up beyond the 64-bit range is no position.
  const Json most = "9223372036854775807";
  for (const auto& [f, bad] : {std::pair{&signed_carry, Json{{"ex", "NSE"}, {"b", most}, {"on", 1}}},
                               std::pair{&per_side, Json{{"b", most}, {"cb", 1}}},
                               std::pair{&per_side, Json{{"s", most}, {"cs", 1}, {"b", 1}}}}) {
    EXPECT_THROW(kit::position_row(*f, bad), BrokerError) << bad.dump();
    EXPECT_TRUE(kit::positions(*f, Json::array({bad})).empty()) << bad.dump();
  }
}

// Quantities and prices as brokers print them: digits grouped by commas,
// fractions to cut. Each reads only its own format; the rest fails as
// with the plain readers.
TEST(KitBook, GroupedAndCutReaders) {
  using kit::As;
  using kit::Field;
  auto qty = [](Json v, As as) { return kit::quantity_of(Json{{"q", std::move(v)}}, Field{"q", {}, as}, "X"); };
  const std::pair<Json, std::int64_t> grouped[] = {{"1,500", 1500},   {" 1,50,000 ", 150000}, {"-2,000", -2000},
                                                   {"150,000", 150000}, {"1,500.00", 1500},   {"75", 75},
                                                   {75, 75},          {"", 0}};
  for (const auto& [v, want] : grouped) EXPECT_EQ(qty(v, As::grouped_quantity), want) << v;
  for (const char* bad : {"1,5,0,0", "15,00", ",500", "1,500,", "1,,500", "1,500.5", "1.500,5", "1,5OO", "ten"})
    EXPECT_THROW(qty(bad, As::grouped_quantity), kit::Unreadable) << bad;
  EXPECT_THROW(qty("1,500", As::quantity), kit::Unreadable) << "the plain reader knows no grouping";

  const std::pair<Json, std::int64_t> cut[] = {{"75.9", 75}, {" -7.5 ", -7}, {75.9, 75}, {"75", 75}, {"1e2", 100}};
  for (const auto& [v, want] : cut) EXPECT_EQ(qty(v, As::cut_quantity), want) << v;
  for (Json bad : {Json("ten"), Json("7.5.1"), Json("1e999999999"), Json(true), Json::array()})
    EXPECT_THROW(qty(bad, As::cut_quantity), kit::Unreadable) << bad;

  const Json row = {{"p", "24,500.50"}, {"zero", "0.00"}, {"bad", "24,50.5"}, {"na", "NA"}};
  EXPECT_EQ(kit::decimal_of(row, Field{"p", {}, As::grouped_decimal}), Decimal("24500.50"));
  EXPECT_EQ(kit::decimal_of(row, Field{"zero", {}, As::grouped_decimal}), Decimal(0));
  EXPECT_EQ(kit::decimal_of(row, Field{"zero", {}, As::grouped_decimal}, As::price), std::nullopt);
  for (const char* key : {"bad", "na"})
    EXPECT_EQ(kit::decimal_of(row, Field{key, {}, As::grouped_decimal}), std::nullopt) << key;
  EXPECT_EQ(kit::decimal_of(row, Field{"p"}), std::nullopt) << "the plain reader knows no grouping";
}

}  // namespace test_broker_kit_book
}  // namespace executor::brokers
