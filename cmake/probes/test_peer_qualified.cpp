// Caught by the build's scan of the sources (store_doors_check): a
// production file that defines a peer the tests own by its qualified name,
// after the forward declaration a friend line needs.
namespace executor {
namespace test {
struct EnginePeer;
}
struct test::EnginePeer {
  static int probe() { return 0; }
};
}  // namespace executor
