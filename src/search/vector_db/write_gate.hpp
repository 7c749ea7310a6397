#pragma once
// The write gate of a vector store folder. A rewrite of a store's table (the embedding migration)
// holds the gate from its first read to the swap of the new table, so a row written meanwhile
// can neither land in the old table and vanish with it nor be missed by the read: every writer of
// the store takes a pass first and waits while the gate is held. Searches take nothing.
//
// Thread-safety: any thread may take passes and holds; the thread that holds a store's gate
// passes its own writes through it (a rewrite may drop the table it holds).
#include <filesystem>
#include <memory>

namespace lumora::vector_db {

class WriteGate {
  public:
    struct State;

    // A writer's pass: waits while another thread holds the folder's gate; released when
    // destroyed.
    class Pass {
      public:
        explicit Pass(const std::filesystem::path &folder);
        ~Pass();
        Pass(const Pass &) = delete;
        Pass &operator=(const Pass &) = delete;

      private:
        std::shared_ptr<State> state_;
        bool counted_ = false;
    };

    // The gate held: waits for another holder and for the writers already past the gate, then
    // keeps new writers out until destroyed.
    class Hold {
      public:
        explicit Hold(const std::filesystem::path &folder);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

      private:
        std::shared_ptr<State> state_;
    };

    // Writers of the folder waiting at the gate now (tests see a writer held back).
    static std::size_t waiting(const std::filesystem::path &folder);
};

} // namespace lumora::vector_db
