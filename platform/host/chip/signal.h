// The one wiring primitive of the simulated chip and board: a signal with connections.
//
//   Signal<void(Args...)>  every connection is called, in the order they were made (a pin's
//                          edges, a word shifted out, a handler entered).
//   Signal<R(Args...)>     the latest connection answers (the level the board drives on a
//                          port, the device on a bus); without one, `connected()` is false
//                          and a call returns R{}. An answering connection may pass the call
//                          on to the one before it with `below()`.
//
// `connect` returns a Connection that undoes itself when it goes away: a listener keeps its
// Connection as a member and can never be called after it is destroyed. `disconnectAll`
// (which the chip's reset uses) ends every connection at once; the Connections it leaves
// become empty. A connection may be made or undone while the signal is being called: one
// made then is first called at the next call, one undone then is not called again.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

namespace detail {
struct SlotList {
    virtual ~SlotList() = default;
    virtual void remove(uint64_t id) = 0;
};

// A connection's function: kept in place when it is small and plain to copy (a lambda that
// holds pointers or references, as the chip's and the board's wiring does), otherwise on the
// heap; called through one plain function pointer with its arguments by value.
template <class R, class... Args>
class Callable {
public:
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Callable>) explicit Callable(F&& f) {
        using D = std::decay_t<F>;
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(void*) && std::is_trivially_copyable_v<D>) {
            ::new (static_cast<void*>(store_)) D(std::forward<F>(f));
            call_ = [](void* p, Args... args) -> R { return invoke(*std::launder(static_cast<D*>(p)), args...); };
        } else {
            D* held = new D(std::forward<F>(f));
            std::memcpy(store_, &held, sizeof held);
            call_ = [](void* p, Args... args) -> R { return invoke(*heldAt<D>(p), args...); };
            drop_ = [](void* p) { delete heldAt<D>(p); };
        }
    }
    Callable(Callable&& other) noexcept { take(other); }
    Callable& operator=(Callable&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    Callable(const Callable&) = delete;
    Callable& operator=(const Callable&) = delete;
    ~Callable() { release(); }

    R operator()(Args... args) { return call_(store_, args...); }

private:
    static constexpr size_t kInline = 3 * sizeof(void*);
    template <class D>
    static R invoke(D& f, Args&... args) {
        if constexpr (std::is_void_v<R>)
            f(args...);  // whatever it returns is not asked for
        else
            return f(args...);
    }
    template <class D>
    static D* heldAt(void* p) {
        D* held;
        std::memcpy(&held, p, sizeof held);
        return held;
    }
    void take(Callable& other) {
        std::memcpy(store_, other.store_, kInline);
        call_ = other.call_;
        drop_ = std::exchange(other.drop_, nullptr);
    }
    void release() {
        if (drop_) drop_(store_);
        drop_ = nullptr;
    }
    R (*call_)(void*, Args...) = nullptr;
    void (*drop_)(void*) = nullptr;  // a function held on the heap
    alignas(void*) unsigned char store_[kInline];
};
}  // namespace detail

class Connection {
public:
    Connection() = default;
    Connection(std::weak_ptr<detail::SlotList> list, uint64_t id) : list_(std::move(list)), id_(id) {}
    Connection(Connection&& other) noexcept : list_(std::move(other.list_)), id_(other.id_) { other.list_.reset(); }
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            list_ = std::move(other.list_);
            id_ = other.id_;
            other.list_.reset();
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { disconnect(); }

    void disconnect() {
        if (auto list = list_.lock()) list->remove(id_);
        list_.reset();
    }
    bool connected() const { return !list_.expired(); }

private:
    std::weak_ptr<detail::SlotList> list_;
    uint64_t id_ = 0;
};

// Several connections that end together (a listener wired to many signals).
class Connections {
public:
    Connections& operator+=(Connection c) {
        list_.push_back(std::move(c));
        return *this;
    }
    void clear() { list_.clear(); }

private:
    std::vector<Connection> list_;
};

template <class Signature>
class Signal;

template <class R, class... Args>
class Signal<R(Args...)> {
public:
    Signal() : list_(std::make_shared<List>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    // A moved signal keeps its connections; the one it came from has none.
    Signal(Signal&& other) noexcept : list_(std::exchange(other.list_, std::make_shared<List>())) {}
    Signal& operator=(Signal&& other) noexcept {
        if (this != &other) list_ = std::exchange(other.list_, std::make_shared<List>());
        return *this;
    }

    // `fn`: anything callable with the arguments (a lambda, a plain function).
    template <class F>
    [[nodiscard]] Connection connect(F&& fn) {
        List& l = *list_;
        uint64_t id = ++l.lastId;
        // During a call the new one waits beside the list, so that the list does not move.
        (l.depth ? l.pending : l.slots).push_back(Slot{id, Function(std::forward<F>(fn)), true});
        l.dirty = l.depth > 0;
        return Connection(list_, id);
    }

    void disconnectAll() {
        if (list_->depth == 0) {
            list_ = std::make_shared<List>();  // the Connections made so far become empty
            return;
        }
        for (Slot& s : list_->slots) s.alive = false;  // from inside a call: swept after it
        list_->pending.clear();
        list_->dirty = true;
    }
    bool connected() const {
        for (const Slot& s : list_->slots)
            if (s.alive) return true;
        return !list_->pending.empty();
    }

    R operator()(Args... args) const {
        List& l = *list_;
        if constexpr (std::is_void_v<R>) {
            if (l.slots.empty()) return;
            ++l.depth;
            for (Slot *s = l.slots.data(), *end = s + l.slots.size(); s != end; ++s)
                if (s->alive) s->fn(args...);
            if (--l.depth == 0 && l.dirty) l.settle();
        } else {
            return answerFrom(l, l.slots.size(), R{}, args...);
        }
    }

    // The answer, or `fallback` without a connection.
    template <class F>
    R callOr(F fallback, Args... args) const {
        return answerFrom(*list_, list_->slots.size(), R(fallback), args...);
    }

    // From inside an answering connection: the answer of the connection before it (a
    // connection that stands between the signal and its usual answer, and passes it on).
    R below(Args... args) const { return answerFrom(*list_, list_->answering, R{}, args...); }

private:
    using Function = detail::Callable<R, Args...>;
    struct Slot {
        uint64_t id;
        Function fn;
        bool alive = true;  // the function itself goes only when no call is under way
    };
    struct List final : detail::SlotList {
        std::vector<Slot> slots;
        std::vector<Slot> pending;  // made during a call
        uint64_t lastId = 0;
        int depth = 0;
        bool dirty = false;    // slots to sweep or to add once no call is under way
        size_t answering = 0;  // the slot answering now (a returning signal)
        void remove(uint64_t id) override {
            for (Slot& s : slots)
                if (s.id == id) {
                    s.alive = false;
                    dirty = true;
                }
            std::erase_if(pending, [id](const Slot& s) { return s.id == id; });
            if (depth == 0) settle();
        }
        void settle() {
            std::erase_if(slots, [](const Slot& s) { return !s.alive; });
            dirty = false;
            for (Slot& s : pending) slots.push_back(std::move(s));
            pending.clear();
        }
    };
    template <class F, class... A>
    static R answerFrom(List& l, size_t end, F fallback, A&... args) {
        for (size_t i = std::min(end, l.slots.size()); i-- > 0;)
            if (Slot& s = l.slots[i]; s.alive) {
                size_t outer = l.answering;
                l.answering = i;
                ++l.depth;
                R r = s.fn(args...);
                l.answering = outer;
                if (--l.depth == 0 && l.dirty) l.settle();
                return r;
            }
        return fallback;
    }

    std::shared_ptr<List> list_;
};

// A signal whose owner takes a short way while nobody listens: every connection made first
// calls `noticed(owner)`, which sends the owner back the way that tells the signal. The
// owner finds out itself when nobody listens any more (`connected()`).
template <class Signature>
class NoticingSignal : public Signal<Signature> {
public:
    using Notice = void (*)(void* owner);
    NoticingSignal(Notice noticed, void* owner) : noticed_(noticed), owner_(owner) {}
    NoticingSignal(NoticingSignal&&) = delete;  // it stays with its owner
    template <class F>
    [[nodiscard]] Connection connect(F&& fn) {
        noticed_(owner_);
        return Signal<Signature>::connect(std::forward<F>(fn));
    }

private:
    Notice noticed_;
    void* owner_;
};

// The usual one listener of a signal, asked directly: a plain function and who it is for,
// without the signal's connection list. A listener takes it only while the signal has no
// connection (so the calls keep the order of connecting) and gives it back itself; the
// owner clears it where it drops the signal's connections.
template <class Fn, class Who>
class DirectListener {
public:
    bool take(Fn fn, Who who, bool signalConnected) {
        if (fn_ || signalConnected) return false;
        fn_ = fn;
        who_ = who;
        return true;
    }
    void release(const void* who) {  // only the one that took it
        if (who_ == who) clear();
    }
    void clear() {
        fn_ = nullptr;
        who_ = nullptr;
    }
    Fn fn() const { return fn_; }
    Who who() const { return who_; }

private:
    Fn fn_ = nullptr;
    Who who_ = nullptr;
};

}  // namespace sim
