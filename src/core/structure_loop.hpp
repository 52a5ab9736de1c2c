// The one structure loop of every batch computation: the reset of the
// control, the neighbour lists, the structures in batch order, progress and
// the decision to end with CancelledError.
#pragma once

#include <cstdint>
#include <utility>

#include "core/compute_control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_batch.hpp"

namespace quorvel {

// Where the neighbour lists of a run come from.
enum class NeighborScope {
    // No list; the work reads the batch alone.
    none,
    // One list over the whole batch, built with the control and the request's
    // num_threads before the first structure.
    whole_batch,
    // A batch of one structure: one list over it as for whole_batch, and a
    // cancel that cut the structure short ends the run before it is counted.
    // A batch of several: each structure on its own one-structure view, its
    // list built with num_threads 1 just before its work and freed after it.
    one_list_or_views,
    // Every structure on its own view as above, also in a batch of one; a
    // structure without atoms gets no work, and no list unless the policy
    // asks for its cell to be checked (views_check_empty).
    views,
};

// What happens to the control before the first structure.
enum class ResetRule {
    // Reset: not cancelled, completed 0, total n_structures.
    reset,
    // Left as it is: no reset, total untouched.
    keep,
    // CancelledError, the control untouched, when it is already cancelled;
    // otherwise reset.
    refuse_cancelled,
    // A batch without atoms ends the run at once, the control untouched (no
    // list, no work, nothing counted); otherwise reset.
    unless_no_atoms,
};

enum class Progress {
    // completed + 1 after every structure the loop enters, also one that a
    // cancel cut short.
    each_structure,
    // completed + 1 after every structure the work finished without skipping
    // anything.
    finished_structures,
    // completed is never raised.
    none,
};

// How the run ends once the last structure is done.
enum class EndCheck {
    // CancelledError when the control is cancelled or anything was skipped.
    flag_or_skipped,
    // CancelledError only when a structure was skipped: a cancel that
    // arrives while the last structure is computed does not stop the call.
    skipped_only,
};

struct RunPolicy {
    NeighborScope neighbors = NeighborScope::none;
    // Whether the builder of a one-structure view reads the control (else a
    // cancel only reaches the work).
    bool views_watch_control = true;
    ResetRule reset = ResetRule::reset;
    Progress progress = Progress::each_structure;
    EndCheck end = EndCheck::flag_or_skipped;
    // NeighborScope::views only: a structure without atoms still has its
    // (empty) list built, so that its cell meets the same checks as in a
    // whole-batch search; it gets no work.
    bool views_check_empty = false;
};

// The named policies of the families; a family whose rules differ composes
// its own RunPolicy from the fields above.
namespace run_policy {
// No neighbours: atomic composition.
inline constexpr RunPolicy no_neighbors{NeighborScope::none, true, ResetRule::reset, Progress::each_structure};
// No neighbours, a cancel seen only before each structure: the matrices,
// the second one refused when the control is already cancelled.
inline constexpr RunPolicy no_neighbors_cancelled_between{NeighborScope::none, true, ResetRule::reset,
                                                          Progress::each_structure,
                                                          EndCheck::skipped_only};
inline constexpr RunPolicy no_neighbors_refusing_cancelled_between{
    NeighborScope::none, true, ResetRule::refuse_cancelled, Progress::each_structure,
    EndCheck::skipped_only};
// One list for the batch: the featomic functions, TALVO-MLFF, SOAP-turbo.
inline constexpr RunPolicy whole_batch{NeighborScope::whole_batch, true, ResetRule::reset,
                                       Progress::each_structure};
// One list for one structure, a view per structure otherwise: SOAP.
inline constexpr RunPolicy one_list_or_views{NeighborScope::one_list_or_views, true, ResetRule::reset,
                                             Progress::each_structure};
// As one_list_or_views, with view lists built without the control: ACSF.
inline constexpr RunPolicy one_list_or_unwatched_views{NeighborScope::one_list_or_views, false, ResetRule::reset,
                                                       Progress::each_structure};
// One list for the batch, refused when the control is already cancelled, a
// cancel seen only before a structure (never after the last): MBTR, EAD,
// PyXtal.
inline constexpr RunPolicy whole_batch_refusing_cancelled{NeighborScope::whole_batch, true,
                                                          ResetRule::refuse_cancelled, Progress::each_structure,
                                                          EndCheck::skipped_only};
// One list for the batch, no reset for a batch without atoms: SOAP-turbo.
inline constexpr RunPolicy whole_batch_unless_no_atoms{NeighborScope::whole_batch, true,
                                                       ResetRule::unless_no_atoms, Progress::each_structure};
// One list for the batch, the control never reset, every structure entered
// counted: MTP.
inline constexpr RunPolicy whole_batch_without_reset{NeighborScope::whole_batch, true, ResetRule::keep,
                                                     Progress::each_structure};
// The control only read, never reset nor counted, one list for the batch or
// one view per structure: NEP (num_threads other than 1, and 1). The views
// check the cells of structures without atoms, as the whole-batch list does.
inline constexpr RunPolicy whole_batch_read_only{NeighborScope::whole_batch, true, ResetRule::keep,
                                                 Progress::none};
inline constexpr RunPolicy views_read_only{NeighborScope::views, true, ResetRule::keep, Progress::none,
                                           EndCheck::flag_or_skipped, true};
}  // namespace run_policy

// What the work of one structure computes on.
struct StructureTask {
    int64_t structure = 0;                 // index in the batch
    int64_t first_atom = 0;                // batch index of its first atom: its first per-atom output row
    const StructureBatch* atoms = nullptr; // the arrays `list` indexes: the batch or a one-structure view
    int64_t begin = 0;                     // the structure's atoms in `atoms` and rows of `list`
    int64_t end = 0;
    const NeighborList* list = nullptr;    // null for NeighborScope::none

    int64_t n_atoms() const { return end - begin; }
    // Batch index (and per-atom output row) of atom a of `atoms`.
    int64_t batch_atom(int64_t a) const { return first_atom + (a - begin); }
};

// Applies the reset rule; false when the run ends at once. `control` may be
// null (never cancelled, nothing to reset).
bool begin_run(const StructureBatch& batch, ComputeControl* control, ResetRule rule);

inline void end_run(const CancelTracker& tracker, EndCheck end) {
    if (end == EndCheck::flag_or_skipped) {
        tracker.finish();
    } else if (tracker.skipped()) {
        throw CancelledError();
    }
}

// Runs `work(const StructureTask&, CancelTracker&)` for every structure of the
// batch in order, as `policy` says. Once the control is cancelled the
// remaining structures are skipped; work that checks the tracker per atom
// (tracker.skip()) leaves the remaining atoms. The run ends with
// CancelledError when the control is cancelled or anything was skipped,
// whatever the flag reads by then (with EndCheck::skipped_only, only when a
// structure was skipped). Validation comes before the call; the
// neighbour builder's errors pass through.
//
// `prepare(const NeighborList* list, CancelTracker&)` runs once between the
// reset with the list over the whole batch (`list`, null when there is none)
// and the first structure: per-call tables and buffers that follow the list.
template <class Prepare, class Work>
void run_structures(const StructureBatch& batch, ComputeControl* control, const NeighborRequest& request,
                    const RunPolicy& policy, Prepare&& prepare, Work&& work) {
    if (!begin_run(batch, control, policy.reset)) return;
    CancelTracker tracker(control);
    StructureTask task;
    auto count = [&] {
        if (policy.progress == Progress::each_structure ||
            (policy.progress == Progress::finished_structures && !tracker.skipped())) {
            tracker.structure_done();
        }
    };

    if (policy.neighbors == NeighborScope::none || policy.neighbors == NeighborScope::whole_batch ||
        (policy.neighbors == NeighborScope::one_list_or_views && batch.n_structures == 1)) {
        NeighborList list;
        const bool listed = policy.neighbors != NeighborScope::none;
        if (listed) build_neighbor_list(list, batch, control, request);
        prepare(listed ? static_cast<const NeighborList*>(&list) : nullptr, tracker);
        task.atoms = &batch;
        task.list = listed ? &list : nullptr;
        const bool alone = policy.neighbors == NeighborScope::one_list_or_views;
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            if (tracker.skip()) break;
            task.structure = s;
            task.first_atom = batch.offsets[s];
            task.begin = batch.offsets[s];
            task.end = batch.offsets[s + 1];
            work(static_cast<const StructureTask&>(task), tracker);
            if (alone) tracker.finish();
            count();
        }
        end_run(tracker, policy.end);
        return;
    }

    prepare(static_cast<const NeighborList*>(nullptr), tracker);
    NeighborRequest one = request;
    one.num_threads = 1;
    ComputeControl* builder_control = policy.views_watch_control ? control : nullptr;
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (tracker.skip()) break;
        int64_t local_offsets[2];
        const StructureBatch view = structure_view(batch, s, local_offsets);
        const bool has_work = policy.neighbors == NeighborScope::one_list_or_views || view.n_atoms > 0;
        if (has_work || policy.views_check_empty) {
            NeighborList list;
            build_neighbor_list(list, view, builder_control, one);
            if (has_work) {
                task.structure = s;
                task.first_atom = batch.offsets[s];
                task.atoms = &view;
                task.begin = 0;
                task.end = view.n_atoms;
                task.list = &list;
                work(static_cast<const StructureTask&>(task), tracker);
            }
        }
        count();
    }
    end_run(tracker, policy.end);
}

template <class Work>
void run_structures(const StructureBatch& batch, ComputeControl* control, const NeighborRequest& request,
                    const RunPolicy& policy, Work&& work) {
    run_structures(batch, control, request, policy, [](const NeighborList*, CancelTracker&) {},
                   std::forward<Work>(work));
}

}  // namespace quorvel
