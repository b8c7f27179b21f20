// Every broker's declared book table read through the one row reader: a good
// row with each of the table's status words, a row missing each field the
// engine needs, unreadable quantities, an unknown side and an unknown status
// word. Then the readers a table names a field with.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "executor/brokers/kit/book.h"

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

}  // namespace

TEST(KitBook, EveryDeclaredTableIsComplete) {
  const auto tables = kit::declared_books();
  ASSERT_GE(tables.size(), 10u) << "the adapters' tables are declared when their libraries load";
  std::set<std::string_view> labels;
  for (const kit::BookFields* f : tables) {
    EXPECT_TRUE(labels.insert(f->label).second) << f->label << " is declared twice";
    for (const kit::Field* required : {&f->id, &f->status, &f->side, &f->qty, &f->filled})
      EXPECT_FALSE(required->key.empty()) << f->label;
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
      EXPECT_EQ(s.filled_qty, 25) << f->label;
      EXPECT_EQ(s.side, Side::buy) << f->label;
      if (!f->avg_price.key.empty()) {
        EXPECT_EQ(s.avg_price, f->avg_price.as == kit::As::paise ? Decimal("1.015") : Decimal("101.5")) << f->label;
      }
      if (!f->price.key.empty()) {
        EXPECT_EQ(s.price, f->price.as == kit::As::paise ? Decimal("1.02") : Decimal("102")) << f->label;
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
    EXPECT_EQ(no_side[0].filled_qty, 25) << label;
    EXPECT_EQ(without(f->qty).at(0).qty, 0) << label;
    EXPECT_EQ(without(f->filled).at(0).filled_qty, 0) << label;
  }
}

TEST(KitBook, AnUnreadableQuantityRefusesTheWholeRead) {
  for (const kit::BookFields* f : kit::declared_books()) {
    for (const kit::Field* field : {&f->filled, &f->qty}) {
      for (const Json& bad : {Json("ten"), Json("7.5"), Json(true), Json::object()}) {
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

TEST(KitBook, AnUnknownSideOrStatusWordIsNeverGuessed) {
  for (const kit::BookFields* f : kit::declared_books()) {
    const std::string label(f->label);
    Json row = row_of(*f, any_word(*f));
    inner(*f, row)[std::string(f->side.key)] = "SIDEWAYS";
    const auto sideways = read(*f, row);
    ASSERT_EQ(sideways.size(), 1u) << label;
    EXPECT_EQ(sideways[0].side, std::nullopt) << label;
    EXPECT_EQ(sideways[0].filled_qty, 25) << label;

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
  EXPECT_EQ(kit::id_text(reader::member(row, "float_id")), "1200000000000000");
  EXPECT_EQ(kit::id_text(reader::member(row, "part_id")), std::nullopt);
  EXPECT_EQ(kit::token_of(row, Field{"token"}), "40049");
  EXPECT_EQ(kit::token_of(row, Field{"token0"}), "0") << "a text is the broker's own";
  EXPECT_EQ(kit::token_of(row, Field{"zero"}), std::nullopt) << "the number 0 is none";
}

}  // namespace test_broker_kit_book
}  // namespace executor::brokers
