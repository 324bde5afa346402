// Dispatch of a work item to the model hooks: the request iterator, the
// input-semaphore wrappers and the output sequences of the three runner
// method types.
#include "vantorel_protocol/base_runner/work_loop/work_loop.hpp"
#include "vantorel_protocol/py/native_iterator.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/forked_child.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace vantorel::base_runner::work_loop {

using namespace py::name_literals;

namespace {

using namespace pybind11::literals;

// Method names used once per chunk or item, made once.
struct Names {
    py::str extend = py::interned("extend");
    py::str copy_from = py::interned("CopyFrom");
};

const Names &names() { return py::names_of<Names>(); }

bool is_end(py::handle value) { return value.is(module().attr("END_OF_QUEUE"_id)); }

size_t input_count(py::handle chunk) {
    const Fields &f = fields();
    return py::len(chunk.attr(f.post_model_outputs_request).attr(f.inputs));
}

// Whether an item of `n` inputs is served as several chunks.
bool will_split(py::handle max_batch_inputs, size_t n) {
    return py::truthy(max_batch_inputs) &&
           static_cast<long long>(n) > batch_limit(max_batch_inputs);
}

// Permits of the runner's input semaphore, given back exactly once. `debug`
// false skips the debug lines when the logger would drop them anyway.
class Permits {
public:
    Permits() = default;
    Permits(py::object runner, size_t n, bool debug = true)
        : runner_(std::move(runner)), n_(n), debug_(debug) {}

    void acquire(const char *acquiring_line) {
        const RunnerView runner(runner_);
        if (debug_) runner.logger().attr("debug"_id)(acquiring_line, n_);
        acquire_permits(runner.input_semaphore(), static_cast<std::int64_t>(n_));
        held_ = true;
    }

    void release(const char *releasing_line) {
        if (!held_) return;
        held_ = false;
        const RunnerView runner(runner_);
        if (debug_) runner.logger().attr("debug"_id)(releasing_line, n_);
        release_permits(runner.input_semaphore(), static_cast<std::int64_t>(n_));
    }

    bool held() const { return held_; }
    size_t count() const { return n_; }

private:
    py::object runner_ = py::none();
    size_t n_ = 0;
    bool debug_ = true;
    bool held_ = false;
};

constexpr const char *kReleaseStreaming = "Releasing %d permits to semaphore after streaming";
constexpr const char *kPredict = "runner_item_predict";
constexpr const char *kGenerate = "runner_item_generate";

// Closes what a model hook returned (its generator), when it can be closed.
// By then its item has its answer, or is about to get the error that
// stopped it: an Exception that the close raises (a bare `except:` that
// swallows GeneratorExit, a `finally` that raises) is the hook's, logged
// with the item's id, as the interpreter reports a dropped generator's error
// and goes on. What is not an Exception goes on.
void close_hook_outputs(py::handle logger, py::handle outputs) {
    try {
        py::call_hook([&] {
            close_sequence(outputs);
            return true;
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("error"_id)("Exception while closing the model's outputs for item %s",
                                current_item_id(), "exc_info"_a = py::caught(e));
    }
}

// The iterator of what a generate or stream hook returned. What iter()
// refuses is the hook's wrong answer, named after it, with iter()'s error as
// its cause.
py::object iterate_outputs(py::handle outputs, const char *hook) {
    PyObject *iterator = PyObject_GetIter(outputs.ptr());
    if (iterator != nullptr) return py::reinterpret_steal<py::object>(iterator);
    py::error_already_set refused;
    if (!refused.matches(PyExc_TypeError)) throw refused;
    raise_wrong_answer(outputs, hook, "returned", "an iterable of RunnerItemOutput",
                       py::caught(refused));
}

class SingleItemIterator {
public:
    explicit SingleItemIterator(py::object responses) : responses_(std::move(responses)) {}

    py::object next() {
        if (done_) throw py::stop_iteration();
        auto response = py::try_next(responses_);
        if (!response || is_end(*response)) {
            done_ = true;
            throw py::stop_iteration();
        }
        py::object items = response->attr("runner_items");
        if (py::len(items) != 1) {
            py::raise(PyExc_Exception, "Expected one item. Please contact " +
                            setting("SUPPORT_ADDRESS"_id).cast<std::string>());
        }
        return items[py::int_(0)];
    }

    void close() { done_ = true; }

private:
    py::object responses_;
    bool done_ = false;
};

// One model output stream run under its chunk's permits, held from the first
// request for an element until the stream ends, fails or is closed.
class SemaphoreStream {
public:
    SemaphoreStream(py::object runner, py::object chunk, py::object func, bool take_permits)
        : logger_(RunnerView(runner).logger()),
          chunk_(std::move(chunk)),
          func_(std::move(func)),
          permits_(runner, take_permits ? input_count(chunk_) : 0),
          take_permits_(take_permits) {}

    SemaphoreStream(const SemaphoreStream &) = delete;
    SemaphoreStream &operator=(const SemaphoreStream &) = delete;

    ~SemaphoreStream() {
        // A stream dropped without close() still gives its permits back.
        if (!permits_.held()) return;
        try {
            permits_.release(kReleaseStreaming);
        } catch (py::error_already_set &) {
            // Nothing can report it from here.
        }
    }

    py::object next() {
        if (done_) throw py::stop_iteration();
        try {
            if (outputs_.is_none()) {
                if (take_permits_) permits_.acquire("Acquiring %d permits from semaphore for streaming");
                logger_.attr("debug"_id)("Running streaming model on chunk of %d inputs",
                                      input_count(chunk_));
                outputs_ = iterate_outputs(py::call_hook([&] { return func_(chunk_); }), kGenerate);
            }
            auto output = py::call_hook([&] { return py::try_next(outputs_); });
            if (output) return *output;
        } catch (...) {
            py::rethrow_forced_unwind();
            finish();
            throw;
        }
        finish();
        throw py::stop_iteration();
    }

    void close() {
        if (done_) return;
        if (!outputs_.is_none()) {
            try {
                close_hook_outputs(logger_, outputs_);
            } catch (...) {
                py::rethrow_forced_unwind();
                finish();
                throw;
            }
        }
        finish();
    }

private:
    void finish() {
        done_ = true;
        permits_.release(kReleaseStreaming);
    }

    py::object logger_, chunk_, func_;
    py::object outputs_ = py::none();
    Permits permits_;
    bool take_permits_;
    bool done_ = false;
};

// `inputs`: the chunk's input count when the caller knows it already.
py::object process_with_semaphore(py::object runner, py::object chunk, py::object func,
                                  bool debug = true, std::optional<size_t> inputs = std::nullopt) {
    Permits permits(runner, inputs ? *inputs : input_count(chunk), debug);
    permits.acquire("Acquiring %d permits from semaphore");
    if (debug) {
        RunnerView(runner).logger().attr("debug"_id)("Running model on chunk of %d inputs",
                                                  permits.count());
    }
    try {
        py::object result = py::call_hook([&] { return func(chunk); });
        permits.release("Releasing %d permits to semaphore");
        return result;
    } catch (...) {
        py::rethrow_forced_unwind();
        permits.release("Releasing %d permits to semaphore");
        throw;
    }
}

// Appends the outputs of `later` to those of `merged`. A merged output must
// not report success when a later part failed: it takes the first failure.
// A later part without a status (code 0) says nothing and changes nothing.
void merge_outputs(py::handle merged, py::handle later) {
    const Names &n = names();
    const Fields &f = fields();
    py::object response = merged.attr(f.multi_output_response);
    py::object later_response = later.attr(f.multi_output_response);
    response.attr(f.outputs).attr(n.extend)(later_response.attr(f.outputs));
    py::handle success = status_codes().success;
    auto is_failure = [&](py::handle code) {
        return py::truthy(code) && !code.equal(success);
    };
    py::object status = response.attr(f.status);
    py::object later_status = later_response.attr(f.status);
    if (!is_failure(status.attr(f.code)) && is_failure(later_status.attr(f.code))) {
        status.attr(n.copy_from)(later_status);
    }
}

// The output sequence of a UNARY_UNARY item: one output (merged over the
// item's chunks, or the start output of an auto-annotation task), then
// END_OF_QUEUE; later requests are read and ignored.
class PredictIterator {
public:
    PredictIterator(std::shared_ptr<Pass> pass, py::object responses)
        : pass_(std::move(pass)), requests_(single_item_iterator(std::move(responses))) {}

    py::object next() {
        py::object logger = RunnerView(pass_->thread->runner).logger();
        switch (state_) {
            case State::kStart: {
                if (extra_logs()) logger.attr("debug"_id)("run_iterator");
                auto request = py::try_next(requests_);
                if (!request) return end();
                index_ = 0;
                state_ = State::kEnd;
                auto output = serve(*request);
                if (output) return *output;
                return next();
            }
            case State::kEnd:
                state_ = State::kRest;
                return module().attr("END_OF_QUEUE"_id);
            case State::kRest: {
                if (extra_logs()) logger.attr("debug"_id)("run_iterator just yielded %d", index_);
                auto request = py::try_next(requests_);
                if (!request) return end();
                ++index_;
                return next();
            }
            case State::kDone:
                break;
        }
        throw py::stop_iteration();
    }

    void close() { state_ = State::kDone; }

private:
    enum class State { kStart, kEnd, kRest, kDone };

    [[noreturn]] py::object end() {
        state_ = State::kDone;
        throw py::stop_iteration();
    }

    std::optional<py::object> serve(py::handle req) {
        py::object runner = pass_->thread->runner;
        py::object kind = req.attr("WhichOneof"_id)("request");
        if (!kind.is_none() && kind.cast<std::string>() == "auto_annotation_request") {
            return serve_task(req);
        }
        const bool debug = pass_->debug;
        py::object max_batch_inputs = RunnerView(runner).max_batch_inputs();
        const size_t inputs = input_count(req);
        if (!will_split(max_batch_inputs, inputs)) {
            py::object result = process_with_semaphore(runner, py::reinterpret_borrow<py::object>(req),
                                                       RunnerView(runner).predict_hook(), debug, inputs);
            expect_runner_item_output(result, kPredict, "returned");
            return result;
        }
        // The chunks are driven from here, each model call made as soon as its
        // chunk is built, as process_chunked_request would make them.
        Chunks chunks(py::reinterpret_borrow<py::object>(req), max_batch_inputs);
        std::optional<py::object> merged;
        while (auto chunk = chunks.next()) {
            py::object result = process_with_semaphore(
                runner, *chunk, RunnerView(runner).predict_hook(), debug, chunks.inputs());
            // Any chunk's wrong answer, the first's None included, fails the
            // item instead of losing the other chunks' outputs.
            expect_runner_item_output(result, kPredict, "returned");
            if (!merged) {
                merged = std::move(result);
            } else {
                merge_outputs(*merged, result);
            }
        }
        return merged;
    }

    // Starts, replaces or refreshes the auto-annotation task of the request.
    // The task table's lock is released before the start output is handed on,
    // so that a stop or an abort never waits for a post to the platform.
    std::optional<py::object> serve_task(py::handle req) {
        if (!pass_->thread->is_primary) {
            py::raise(PyExc_Exception, "Auto-annotation tasks can only be handled by the primary runner thread.");
        }
        const RunnerView runner(pass_->thread->runner);
        py::module_ m = module();
        return py::with_lock(runner.tasks_lock(), [&]() -> std::optional<py::object> {
            py::object request = req.attr("auto_annotation_request"_id);
            py::object task_id = request.attr("task"_id).attr("id"_id);
            runner.logger().attr("info"_id)("Handling auto-annotation task with ID: %s", task_id);
            // A stop that swept the table before this thread got the lock would
            // never see a task started now: it would run on after the stop.
            if (runner.is_stop()) return std::nullopt;
            py::object tasks = runner.tasks();
            bool exists = tasks.contains(task_id);
            if (exists && py::bool_(tasks[task_id].attr("is_done"_id)())) {
                tasks[task_id].attr("stop"_id)("wait"_a = false);
                exists = false;
            }
            if (exists) {
                tasks[task_id].attr("refresh"_id)(req.attr("id"_id), request);
                return std::nullopt;
            }
            py::object task = m.attr("AutoAnnotationTask"_id)(req.attr("id"_id), request,
                                                           "runner"_a = runner.object(),
                                                           "base_url"_a = runner.base_url());
            py::object output = task.attr("start"_id)();
            tasks[task_id] = task;
            return output;
        });
    }

    std::shared_ptr<Pass> pass_;
    py::object requests_;
    State state_ = State::kStart;
    long long index_ = 0;
};

// The output sequence of a UNARY_STREAMING item: the chunk streams advanced
// side by side, one merged output per sweep, then END_OF_QUEUE.
//
// Each chunk stream would hold its own permits for its whole life, so an item
// split into several chunks would need more permits at once than the
// semaphore has, and its poll thread would wait for permits it holds itself.
// Such an item takes the semaphore's whole capacity once, for all of its
// chunks, and gives it back when the item's streams are over; the bound on
// inputs in flight holds and other poll threads queue behind it as usual.
class GenerateIterator {
public:
    GenerateIterator(std::shared_ptr<Pass> pass, py::object responses)
        : pass_(std::move(pass)), requests_(single_item_iterator(std::move(responses))) {}

    GenerateIterator(const GenerateIterator &) = delete;
    GenerateIterator &operator=(const GenerateIterator &) = delete;

    ~GenerateIterator() {
        try {
            close();
        } catch (py::error_already_set &) {
            // Nothing can report it from here.
        }
    }

    py::object next() {
        py::object logger = RunnerView(pass_->thread->runner).logger();
        try {
            for (;;) {
                switch (state_) {
                    case State::kStart: {
                        if (extra_logs()) logger.attr("debug"_id)("generate_iterator");
                        auto request = py::try_next(requests_);
                        if (!request) return end();
                        build(*request);
                        if (extra_logs()) logger.attr("debug"_id)("generate_iterator before yield");
                        state_ = State::kSweeping;
                        continue;
                    }
                    case State::kSweeping: {
                        if (after_yield_) {
                            after_yield_ = false;
                            if (extra_logs()) logger.attr("debug"_id)("generate_iterator AFTER yield");
                        }
                        if (!any_active()) {
                            item_permits_.release(kReleaseStreaming);
                            if (extra_logs()) logger.attr("debug"_id)("generate_iterator before yield END_OF_QUEUE");
                            state_ = State::kAfterEnd;
                            return module().attr("END_OF_QUEUE"_id);
                        }
                        py::object response = sweep();
                        if (!response.is_none()) {
                            after_yield_ = true;
                            return response;
                        }
                        continue;
                    }
                    case State::kAfterEnd:
                        if (extra_logs()) logger.attr("debug"_id)("generate_iterator after yield END_OF_QUEUE");
                        state_ = State::kRest;
                        continue;
                    case State::kRest: {
                        auto request = py::try_next(requests_);
                        if (!request) return end();
                        continue;
                    }
                    case State::kDone:
                        throw py::stop_iteration();
                }
            }
        } catch (py::stop_iteration &) {
            throw;
        } catch (...) {
            py::rethrow_forced_unwind();
            close_streams();
            state_ = State::kDone;
            throw;
        }
    }

    void close() {
        if (state_ == State::kDone) return;
        state_ = State::kDone;
        close_streams();
    }

private:
    enum class State { kStart, kSweeping, kAfterEnd, kRest, kDone };

    [[noreturn]] py::object end() {
        state_ = State::kDone;
        throw py::stop_iteration();
    }

    void build(py::handle req) {
        py::object runner = pass_->thread->runner;
        py::object max_batch_inputs = RunnerView(runner).max_batch_inputs();
        // Whether the item will be split decides who holds the permits.
        bool split = will_split(max_batch_inputs, input_count(req));
        bool per_chunk_permits = !split;
        Chunks chunks(py::reinterpret_borrow<py::object>(req), max_batch_inputs);
        while (auto chunk = chunks.next()) {
            streams_.push_back(py::NativeIterator<SemaphoreStream>::make(
                runner, std::move(*chunk), RunnerView(runner).generate_hook(), per_chunk_permits));
            active_.push_back(true);
        }
        if (split && !streams_.empty()) {
            item_permits_ = Permits(runner, static_cast<size_t>(batch_limit(max_batch_inputs)));
            item_permits_.acquire("Acquiring %d permits from semaphore for streaming");
        }
    }

    bool any_active() const {
        for (bool a : active_) {
            if (a) return true;
        }
        return false;
    }

    py::object sweep() {
        py::object response = py::none();
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (!active_[i]) continue;
            auto output = py::try_next(streams_[i]);
            if (!output) {
                active_[i] = false;
                continue;
            }
            // A None that no output of this sweep precedes is skipped, as the
            // merge always has: said, since it is still a wrong answer.
            if (response.is_none() && output->is_none()) {
                RunnerView(pass_->thread->runner).logger().attr("warning"_id)(
                    "%s yielded None; expected RunnerItemOutput. Skipped.", kGenerate);
                continue;
            }
            expect_runner_item_output(*output, kGenerate, "yielded");
            if (response.is_none()) {
                response = std::move(*output);
            } else {
                response.attr("multi_output_response"_id).attr("outputs"_id).attr("extend"_id)(
                    output->attr("multi_output_response").attr("outputs"_id));
            }
        }
        return response;
    }

    void close_streams() {
        for (size_t i = 0; i < streams_.size(); ++i) {
            if (active_[i]) {
                active_[i] = false;
                streams_[i].attr("close"_id)();
            }
        }
        item_permits_.release(kReleaseStreaming);
    }

    std::shared_ptr<Pass> pass_;
    py::object requests_;
    std::vector<py::object> streams_;
    std::vector<bool> active_;
    Permits item_permits_;
    State state_ = State::kStart;
    bool after_yield_ = false;
};

// The outputs of the model's stream hook, then END_OF_QUEUE.
class StreamOutputs {
public:
    StreamOutputs(py::object logger, py::object outputs)
        : logger_(std::move(logger)), outputs_(std::move(outputs)) {}

    py::object next() {
        if (state_ == State::kOutputs) {
            auto output = py::call_hook([&] { return py::try_next(outputs_); });
            if (output) {
                expect_runner_item_output(*output, "runner_item_stream", "yielded");
                return *output;
            }
            state_ = State::kEndSent;
            return module().attr("END_OF_QUEUE"_id);
        }
        state_ = State::kDone;
        throw py::stop_iteration();
    }

    void close() {
        const bool open = state_ == State::kOutputs;
        state_ = State::kDone;
        if (open) close_hook_outputs(logger_, outputs_);
    }

private:
    enum class State { kOutputs, kEndSent, kDone };

    py::object logger_, outputs_;
    State state_ = State::kOutputs;
};

}  // namespace

py::object single_item_iterator(py::object responses) {
    return py::NativeIterator<SingleItemIterator>::make(std::move(responses));
}

py::object output_iterator(const std::shared_ptr<Pass> &pass, py::handle method, py::object responses) {
    py::object types = module().attr("resources_pb2"_id);
    if (method.equal(types.attr("UNARY_UNARY"_id))) return py::NativeIterator<PredictIterator>::make(pass, std::move(responses));
    if (method.equal(types.attr("UNARY_STREAMING"_id))) {
        return py::NativeIterator<GenerateIterator>::make(pass, std::move(responses));
    }
    if (method.equal(types.attr("STREAMING_STREAMING"_id))) {
        const RunnerView runner(pass->thread->runner);
        py::object outputs =
            py::call_hook([&] { return runner.stream(single_item_iterator(std::move(responses))); });
        return py::NativeIterator<StreamOutputs>::make(runner.logger(),
                                                       iterate_outputs(outputs, "runner_item_stream"));
    }
    py::raise(PyExc_Exception, "Runner method type " + py::str(method).cast<std::string>() + " is not supported.");
}

void close_sequence(py::handle sequence) {
    if (sequence.is_none()) return;
    py::object close = py::getattr(sequence, "close"_id, py::none());
    if (!close.is_none()) close();
}

void define_iterator_types(py::module_ &m) {
    define_reader_types(m);
    py::NativeIterator<SingleItemIterator>::define(m, "_SingleItemIterator",
                                                   "vantorel_protocol.base_runner._SingleItemIterator");
    py::NativeIterator<SemaphoreStream>::define(m, "_SemaphoreStream",
                                                "vantorel_protocol.base_runner._SemaphoreStream");
    py::NativeIterator<PredictIterator>::define(m, "_PredictIterator",
                                                "vantorel_protocol.base_runner._PredictIterator");
    py::NativeIterator<GenerateIterator>::define(m, "_GenerateIterator",
                                                 "vantorel_protocol.base_runner._GenerateIterator");
    py::NativeIterator<StreamOutputs>::define(m, "_StreamOutputs",
                                              "vantorel_protocol.base_runner._StreamOutputs");
    m.def(
        "_process_with_semaphore",
        [](py::object runner, py::object req, py::object func) {
            return process_with_semaphore(std::move(runner), std::move(req), std::move(func));
        },
        py::arg("runner"), py::arg("req"), py::arg("func"));
}

}  // namespace vantorel::base_runner::work_loop
