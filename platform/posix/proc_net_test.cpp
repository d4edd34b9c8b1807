// The /proc/net fallback's reading of the kernel's TCP tables, on lines as
// the kernel writes them.
#include "platform/posix/proc_net.h"

#include <gtest/gtest.h>

namespace tv::platform {
namespace {

Address v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  Address out{};
  out[10] = out[11] = 0xff;
  out[12] = a, out[13] = b, out[14] = c, out[15] = d;
  return out;
}

TEST(ProcNet, ReadsListenersOfTheIPv4Table) {
  // Heading, a listener on 127.0.0.1:47800 of uid 1000, one on 0.0.0.0:22 of
  // root, an established connection, and a line cut short.
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BAB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:BAB8 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 999 1\n"
      "   3: 0100007F:BAB9 00000000:0000 0A\n";
  auto rows = listeningRows(table, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].addr, v4(127, 0, 0, 1));
  EXPECT_EQ(rows[0].port, 47800);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 123456u);
  EXPECT_EQ(rows[1].addr, v4(0, 0, 0, 0));
  EXPECT_EQ(rows[1].port, 22);
  EXPECT_EQ(rows[1].uid, 0u);
}

TEST(ProcNet, ReadsListenersOfTheIPv6Table) {
  const char* table =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:BAB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000   104        0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:BAB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 4343 1 0000000000000000 100 0 0 10 0\n";
  auto rows = listeningRows(table, true);
  ASSERT_EQ(rows.size(), 2u);
  Address loopback6{};
  loopback6[15] = 1;
  EXPECT_EQ(rows[0].addr, loopback6);
  EXPECT_EQ(rows[0].uid, 104u);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].addr, v4(127, 0, 0, 1));
  // An IPv4 table's line is not read as IPv6, nor the other way round.
  EXPECT_TRUE(listeningRows(table, false).empty());
}

}  // namespace
}  // namespace tv::platform
