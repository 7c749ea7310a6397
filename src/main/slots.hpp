#pragma once
// Where the later areas fill the slots that earlier ones declare: the scheduler's coach tools,
// the engines' program probes of the setup status and the word layer's ruling on the joins of
// cue text. The setup step calls it first; so does every
// program that runs areas without the setup step (the test and benchmark programs).
namespace lumora::main {

void register_slots();

} // namespace lumora::main
