/*
 * Tests TWriteQueue as a first-in-first-out queue of PPipeWrite buffers whose DataEvent is set
 * exactly while at least one write waits. It also covers NewPipeWrite copying its input and the
 * path where a dequeued write is handed back through Recycle and a later EnqueueCopy must show
 * only its own bytes. Bytes and Text convert between strings and writes, so the expectations
 * compare plain text.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipes/write_queue.h"

namespace tarnwick::pipes {
namespace {

PPipeWrite Bytes(const std::string& text) {
  return NewPipeWrite(text.data(), text.size());
}

std::string Text(const PPipeWrite& write) {
  return std::string(write->Buffer.begin(), write->Buffer.end());
}

TEST(WriteQueue, DataEventIsSetExactlyWhileWritesWait) {
  TWriteQueue queue;
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(queue.DataEvent().isSet());

  queue.Enqueue(Bytes("a"));
  EXPECT_TRUE(queue.DataEvent().isSet());
  queue.Enqueue(Bytes("b"));
  EXPECT_EQ(queue.Count(), 2u);

  // Dequeue hands out the front write. The event stays set here because the second write still
  // waits.
  EXPECT_NE(queue.Dequeue(), nullptr);
  EXPECT_TRUE(queue.DataEvent().isSet()) << "one write still waits";
  EXPECT_NE(queue.Dequeue(), nullptr);
  EXPECT_FALSE(queue.DataEvent().isSet());

  // On an empty queue Dequeue returns nullptr rather than blocking, and the event stays reset.
  EXPECT_EQ(queue.Dequeue(), nullptr);
  EXPECT_FALSE(queue.DataEvent().isSet());
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(WriteQueue, WritesLeaveInTheOrderTheyCame) {
  TWriteQueue queue;
  for (const char* text : {"first", "second", "third"}) queue.Enqueue(Bytes(text));
  EXPECT_EQ(Text(queue.Dequeue()), "first");
  EXPECT_EQ(Text(queue.Dequeue()), "second");
  // A write enqueued between dequeues goes behind the one still waiting.
  queue.Enqueue(Bytes("fourth"));
  EXPECT_EQ(Text(queue.Dequeue()), "third");
  EXPECT_EQ(Text(queue.Dequeue()), "fourth");
}

TEST(WriteQueue, ClearDropsEverythingAndResetsTheEvent) {
  TWriteQueue queue;
  for (const char* text : {"a", "b", "c"}) queue.Enqueue(Bytes(text));
  queue.Clear();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(queue.DataEvent().isSet());
  EXPECT_EQ(queue.Dequeue(), nullptr);
  queue.Enqueue(Bytes("after"));
  EXPECT_TRUE(queue.DataEvent().isSet());
}

TEST(WriteQueue, NewPipeWriteCopiesTheCallersBytes) {
  std::string source = "payload";
  PPipeWrite write = NewPipeWrite(source.data(), source.size());
  // Changing the source after the call must not show in the write, because the bytes were copied
  // into Buffer.
  source[0] = 'X';
  EXPECT_EQ(Text(write), "payload");
  EXPECT_EQ(write->Count(), 7u);

  // A null pointer with zero length yields an empty write, not a null one.
  PPipeWrite empty = NewPipeWrite(nullptr, 0);
  EXPECT_EQ(empty->Count(), 0u);
  EXPECT_TRUE(empty->Buffer.empty());
}

TEST(WriteQueue, ARecycledBufferCarriesOnlyTheNewBytes) {
  TWriteQueue queue;
  // The text is 20 characters long, so the buffer handed to Recycle holds 20 bytes.
  queue.EnqueueCopy("a longer first write", 20);
  queue.Recycle(queue.Dequeue());
  // A shorter, an empty and a longer write in turn show that no stale bytes from an earlier write
  // remain and that a longer write is carried whole.
  for (const std::string text : {"xy", "", "a write longer than the first one"}) {
    queue.EnqueueCopy(text.data(), text.size());
    PPipeWrite write = queue.Dequeue();
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(Text(write), text);
    queue.Recycle(std::move(write));
  }
  // Recycling nullptr is accepted and adds nothing to the waiting writes.
  queue.Recycle(nullptr);
  EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace tarnwick::pipes
