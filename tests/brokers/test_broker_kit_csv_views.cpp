// CSV rows as views read every row as CsvReader reads it, whether a line is
// split in place or handed to CsvReader.
#include <gtest/gtest.h>

#include "executor/brokers/kit/csv_quoted_views.h"
#include "executor/brokers/kit/csv_views.h"

namespace executor::brokers {
namespace test_broker_kit_csv_views {

// Reads the same texts once as views and once through CsvReader, and expects equal rows, so
// CsvReader itself is the yardstick and no expected rows are written out. by_views takes the
// reader as a type, so one loop serves CsvViews and QuotedCsvViews.
template <typename Views = kit::CsvViews>
std::vector<std::vector<std::string>> by_views(std::string_view text) {
  Views v{text};
  std::vector<std::string_view> cells;
  // Rows are copied into strings before next refills cells, so the comparison does not depend on
  // how long a view stays good.
  std::vector<std::vector<std::string>> out;
  while (v.next(cells)) out.emplace_back(cells.begin(), cells.end());
  return out;
}

std::vector<std::vector<std::string>> by_reader(std::string_view text) {
  kit::CsvReader r{text};
  std::vector<std::string> cells;
  std::vector<std::vector<std::string>> out;
  while (r.next(cells)) out.push_back(cells);
  return out;
}

TEST(KitCsvViews, RowsAsCsvReaderReadsThem) {
  // The byte order mark is a literal of its own because a hex escape would take the letter a after
  // it as one more digit.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF" "a,b\r\n\r\nc,,\n",
      "a,b\nx,\"q,1\",\"say \"\"hi\"\"\"\nlast,row",
      "a,b\r\n\"multi\nline\",2\n",
      "plain,1\nbad \xff byte,2\nafter,3\n",
      "  ,\n,\n",
  };
  for (const auto& text : cases) EXPECT_EQ(by_views(text), by_reader(text)) << text;
}

TEST(KitCsvViews, QuotedCellsReadAsCsvReaderReadsThem) {
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF" "\"a\",\"b\"\r\n\r\n\"c\",\"\",\n",
      "\"a\",\"b,c\",d\n\"\",x\n",
      " \"Token\", \"Short\"\n1,2\n",
      "\"a\",\"say \"\"hi\"\"\"\nlast,row\n",
      "\"a\",\"multi\nline\",2\n\"b\",3\n",
      "\"a\"x,1\n\"b\",2\n",
      "\"plain\",1\n\"bad \xff byte\",2\n\"after\",3\n",
  };
  for (const auto& text : cases) EXPECT_EQ(by_views<kit::QuotedCsvViews>(text), by_reader(text)) << text;
}

}  // namespace test_broker_kit_csv_views
}  // namespace executor::brokers
