// Asio's implementation, compiled once for the whole tree (ASIO_SEPARATE_COMPILATION).
// A standard header comes first so that Asio's feature detection (aligned allocation among
// others) sees the same library configuration here as in every other file.
#include <cstddef>

#include <asio/impl/src.hpp>
