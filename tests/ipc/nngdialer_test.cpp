// The script client of the local message socket against a plain NNG pair
// listener standing in for the application: framing, printed replies, the
// end marker, and a connection that goes away mid-exchange.
#include "ipc/nngdialer.h"

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc/nnglistener.h"
#include "support/temphome.h"

namespace {

class NNGDialerTest : public vxtest::TempHomeTest {
 protected:
  // Closes the socket only while the fixture still has it open; a test that closes it itself
  // clears the flag.
  void TearDown() override {
    if (m_listening) nng_close(m_socket);
    vxtest::TempHomeTest::TearDown();
  }
  void Listen() {
    ASSERT_EQ(nng_pair0_open(&m_socket), 0);
    ASSERT_EQ(nng_listen(m_socket, NNGListener::GetAddress().c_str(), nullptr, 0), 0);
    m_listening = true;
  }
  // Blocks until a message comes and returns nothing on failure. NNG allocates the buffer and
  // hands it over, so it is copied and then freed with the size received.
  std::vector<char> Receive() {
    char* data = nullptr;
    size_t size = 0;
    if (nng_recv(m_socket, &data, &size, NNG_FLAG_ALLOC) != 0) return {};
    std::vector<char> bytes(data, data + size);
    nng_free(data, size);
    return bytes;
  }
  // Sends one byte more than the text, so that its closing NUL goes along.
  void Reply(const std::string& text) { ASSERT_EQ(nng_send(m_socket, const_cast<char*>(text.c_str()), text.size() + 1, 0), 0); }

  nng_socket m_socket = NNG_SOCKET_INITIALIZER;
  bool m_listening = false;
};

TEST_F(NNGDialerTest, WithoutAnApplicationItWaitsAndRefusesToSend) {
  NNGDialer dialer;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(dialer.Connect());
  // The length is given because a NUL would otherwise end the literal and leave an empty string.
  EXPECT_EQ(dialer.SendMessage(4, std::string("\0", 1)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Attempting to connect to Voxenta, please wait...\n"
            "ERROR: Cannot send message from invalid dialer.\n");
  // A later attempt succeeds once something listens.
  Listen();
  EXPECT_TRUE(dialer.Connect());
}

TEST_F(NNGDialerTest, BothFormsFrameTheRequestAndPrintRepliesUpToTheEndMarker) {
  Listen();
  NNGDialer dialer;
  ASSERT_TRUE(dialer.Connect());
  std::vector<std::vector<char>> received;
  // SendMessage returns only after the end marker, so the application's side has to answer from
  // another thread.
  std::thread application([&] {
    for (int i = 0; i < 2; ++i) {
      received.push_back(Receive());
      Reply("Refreshed project list.");
      Reply("second line");
      Reply("\t");
    }
  });
  testing::internal::CaptureStdout();
  // Four type bytes and four text bytes make the eight checked below; the tab and the NUL pass
  // through unchanged.
  EXPECT_EQ(dialer.SendMessage(4, std::string("a\tb\0", 4)), 0);
  // Already framed: type 9 in little-endian order, then the text with its NUL. This form is sent
  // as it stands.
  const char raw[] = {9, 0, 0, 0, 'x', 0};
  EXPECT_EQ(dialer.SendMessage(raw, sizeof raw), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Joined before `received` is read, since the other thread fills it.
  application.join();
  EXPECT_EQ(printed, "Refreshed project list.\nsecond line\nRefreshed project list.\nsecond line\n");
  ASSERT_EQ(received.size(), 2u);
  int32_t type = 0;
  ASSERT_EQ(received[0].size(), 8u);
  std::memcpy(&type, received[0].data(), 4);
  EXPECT_EQ(type, 4);
  EXPECT_EQ(std::string(received[0].begin() + 4, received[0].end()), std::string("a\tb\0", 4));
  EXPECT_EQ(received[1], std::vector<char>(raw, raw + sizeof raw));
}

TEST_F(NNGDialerTest, AConnectionLostBeforeTheEndMarkerEndsTheExchange) {
  Listen();
  NNGDialer dialer;
  ASSERT_TRUE(dialer.Connect());
  std::thread application([&] {
    Receive();
    Reply("working");
    // Closing drops what is still on its way: the reply goes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    nng_close(m_socket);
    // Keeps TearDown from closing the socket a second time.
    m_listening = false;
  });
  testing::internal::CaptureStdout();
  // The reply that did arrive is still printed, but without the end marker the exchange counts as
  // failed.
  EXPECT_EQ(dialer.SendMessage(1, std::string("x\0", 2)), -1);
  application.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "working\nERROR: Lost the connection to Voxenta.\n");
}

}  // namespace
