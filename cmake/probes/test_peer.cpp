// Caught by the build's scan of the sources (store_doors_check): a
// production file that defines a peer the tests own, and so reaches the
// private members of every class that befriends it.
namespace executor::test {
struct EnginePeer;
struct NoticesPeer {
  static int probe() { return 0; }
};
}  // namespace executor::test
