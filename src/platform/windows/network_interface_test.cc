#include "platform/network_interface.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2ipdef.h>
// Only after ws2ipdef.h does iphlpapi.h declare the interface table (GetIfTable2).
#include <iphlpapi.h>

#include <string>

#include "platform/windows/wide.h"

namespace vantor::platform {
namespace {

// Each interface the system lists is found by its alias and by its NDIS name.
TEST(WindowsInterfaceIndex, FindsEveryInterfaceByAliasAndByName) {
  MIB_IF_TABLE2* table = nullptr;
  ASSERT_EQ(::GetIfTable2(&table), static_cast<DWORD>(NO_ERROR));
  std::size_t checked = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    auto alias = from_wide(row.Alias);
    char name[IF_MAX_STRING_SIZE + 1] = {};
    if (!alias || alias->empty() ||
        ::ConvertInterfaceLuidToNameA(&row.InterfaceLuid, name, sizeof name) != NO_ERROR) {
      continue;
    }
    SCOPED_TRACE(*alias + " / " + name);
    EXPECT_EQ(interface_index(*alias), std::optional<std::uint32_t>(row.InterfaceIndex));
    EXPECT_EQ(interface_index(name), std::optional<std::uint32_t>(row.InterfaceIndex));
    ++checked;
  }
  ::FreeMibTable(table);
  if (checked == 0) GTEST_SKIP() << "the system lists no interface with an alias and a name";
}

TEST(WindowsInterfaceIndex, NothingForANameNoInterfaceHas) {
  EXPECT_EQ(interface_index("no-such-interface"), std::nullopt);
  EXPECT_EQ(interface_index(""), std::nullopt);
  EXPECT_EQ(interface_index(std::string_view("lo\0x", 4)), std::nullopt);
}

}  // namespace
}  // namespace vantor::platform
