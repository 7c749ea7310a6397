#pragma once
// Cutting off the example-batch workers of a registry that is about to be destroyed (the shared
// application state at exit): kept apart from example_batch.hpp, which the shared state's header
// includes everywhere.
namespace lumora::vocabulary::example_batch {

class Registry;

// Ends every run of `registry`: each stops its record now with the error kStopped (emitted) and
// never touches the registry again; card tasks still in flight finish on their own, uncounted,
// and those whose sentence was stored leave the queue. Returns once no run is inside a registry
// operation.
void stop_runs(Registry &registry);

} // namespace lumora::vocabulary::example_batch
