#include "HttpClient.h"
#include "HttpSessionDetail.h"

#include "platform/Files.h"
#include "platform/Sequence.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumo {
namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Exit handlers run in the reverse order of their registration: registered after the TLS
        // library's own (made while libcurl started it), this one ends every session's thread
        // before that library tears down what a running transfer still uses.
        std::atexit([] { HttpSession::closeAll(); });
    });
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// RFC 9110 token characters: methods and header names may hold nothing else, so that no caller
// text can end the request line or a header early.
bool isToken(const std::string& text) {
    static const auto table = [] {
        std::array<bool, 256> t{};
        for (int c = 0; c < 256; ++c) {
            t[c] = std::isalnum(c) ||
                   std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
        }
        return t;
    }();
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return table[static_cast<unsigned char>(c)];
    });
}

bool isSafeHeaderValue(const std::string& value) {
    return std::string_view(value).find_first_of(std::string_view("\r\n\0", 3)) ==
           std::string_view::npos;
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// A request made ready for libcurl by send(), on the caller's thread; the session's thread only
// gives it a handle and starts it.
struct Transfer {
    HttpRequest request;
    HttpSession::Completion completion;
    Sequence sequence = Sequence::main; // where the completion runs: the sender's
    // Why the session's thread could not start it ("" when it could).
    std::string error;
    std::string method; // upper case
    CURLU* url = nullptr;
    // The header lines one after another, each ended by its NUL, and the list libcurl reads them
    // through: two allocations per request instead of two per line (curl_slist_append).
    std::string headerText;
    std::vector<curl_slist> headerList;

    CURL* easy = nullptr;
    std::size_t slot = 0; // place among the running transfers
    std::string body;
    std::uint64_t maxBodyBytes = 0;
    bool tooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (easy) {
            curl_easy_cleanup(easy);
        }
        curl_url_cleanup(url);
    }
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (transfer->maxBodyBytes && transfer->body.size() + n > transfer->maxBodyBytes) {
        transfer->tooLarge = true;
        return 0; // aborts the transfer
    }
    if (transfer->body.empty()) {
        // Room for an announced length at once rather than doubling up to it; an announcement is
        // trusted only so far.
        curl_off_t length = -1;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        curl_off_t most = 64 << 20;
        if (transfer->maxBodyBytes && transfer->maxBodyBytes < std::uint64_t(most)) {
            most = static_cast<curl_off_t>(transfer->maxBodyBytes);
        }
        if (length > 0) {
            transfer->body.reserve(static_cast<size_t>(std::min(length, most)));
        }
    }
    transfer->body.append(data, n);
    return n;
}

// True when the environment names no proxy as the session is made; its requests then go direct
// without libcurl looking the variables up again for each one. (With a proxy variable set, libcurl
// reads them per request as usual.)
bool environmentNamesNoProxy() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (std::getenv(name)) {
            return false;
        }
    }
    return true;
}

class CurlSession;

// Every session alive, so that the process can end them all before it exits, and the completions
// running at this moment, which closeAll waits for.
struct Registry {
    std::mutex mutex;
    std::condition_variable idle; // running went down
    std::vector<std::weak_ptr<CurlSession>> sessions;
    bool closed = false;
    int running = 0;
};

Registry& registry() {
    // Never destroyed: sessions leave it while static objects are being torn down.
    static Registry* r = new Registry;
    return *r;
}

// Completions running on this thread (closeAll called from one does not wait for it).
thread_local int completionsHere = 0;

// Completions on their way from a session's thread to the sequences that sent the requests. Those
// for the main queue run in one batch per ring of a doorbell (a write to a descriptor, where a job
// each would take the main loop's lock each time), in the order they came; those for the pool run
// one job each. The pool's jobs and a last main-queue job (handOver) hold it, so the answers of a
// session dropped with transfers in flight still arrive after the session is gone.
class Delivery : public std::enable_shared_from_this<Delivery> {
public:
    static std::shared_ptr<Delivery> make() {
        auto delivery = std::make_shared<Delivery>();
        delivery->doorbell_.emplace([weak = std::weak_ptr(delivery)] {
            if (auto self = weak.lock()) {
                self->runMain();
            }
        });
        return delivery;
    }

    void post(Sequence sequence, HttpSession::Completion completion,
              Result<HttpResponse> response) {
        if (sequence == Sequence::main) {
            bool first;
            {
                std::lock_guard lock(mutex_);
                first = main_.empty();
                main_.push_back({std::move(completion), std::move(response)});
            }
            if (first) {
                doorbell_->ring();
            }
            return;
        }
        {
            std::lock_guard lock(mutex_);
            pool_.push_back({std::move(completion), std::move(response)});
        }
        WorkerPool::async([self = shared_from_this()] { self->runOneOnPool(); });
    }

    // Its engine goes: what the doorbell has not run yet goes to one main-queue job.
    void handOver() {
        std::lock_guard lock(mutex_);
        if (!main_.empty()) {
            MainQueue::async([self = shared_from_this()] { self->runMain(); });
        }
    }

    // Forgets every completion not yet run (the process closes its sessions).
    void drop() {
        std::vector<Item> main;
        std::deque<Item> pool;
        {
            std::lock_guard lock(mutex_);
            main.swap(main_);
            pool.swap(pool_);
        }
        // They go here, outside the lock: a completion may hold the last reference to a session.
    }

private:
    struct Item {
        HttpSession::Completion completion;
        Result<HttpResponse> response;
    };

    void runMain() {
        std::vector<Item> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(main_);
        }
        for (Item& item : batch) {
            if (!run(item)) {
                break;
            }
        }
        // The storage goes back for the next batch.
        batch.clear();
        std::lock_guard lock(mutex_);
        if (main_.empty()) {
            main_.swap(batch);
        }
    }

    void runOneOnPool() {
        std::optional<Item> item;
        {
            std::lock_guard lock(mutex_);
            if (pool_.empty()) {
                return;
            }
            item.emplace(std::move(pool_.front()));
            pool_.pop_front();
        }
        run(*item);
    }

    // Runs the completion and lets go of it, unless the process has closed its sessions (false).
    static bool run(Item& item) {
        Registry& r = registry();
        {
            std::lock_guard lock(r.mutex);
            if (r.closed) {
                return false;
            }
            ++r.running;
        }
        ++completionsHere;
        HttpSession::Completion completion = std::move(item.completion);
        completion(std::move(item.response));
        completion = nullptr;
        --completionsHere;
        {
            std::lock_guard lock(r.mutex);
            --r.running;
        }
        r.idle.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::vector<Item> main_;
    std::deque<Item> pool_;
    std::optional<MainQueue::Doorbell> doorbell_;
};

// Everything a session's thread owns. The session object and the thread share it, so a session
// whose last reference goes on that thread (a completion dropped there unrun) still shuts down
// cleanly.
class Engine {
public:
    Engine(HttpSession::Options options, std::string caBlob, std::string caError)
        : options_(std::move(options)), caBlob_(std::move(caBlob)), caError_(std::move(caError)),
          noProxy_(environmentNamesNoProxy()) {
        multi_ = curl_multi_init();
        // Event-driven: libcurl names the sockets and the one timer it needs, and only transfers
        // with activity are run. (curl_multi_perform checks every transfer on every call.)
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // libcurl's default keeps four idle connections per transfer running at that moment, so a
        // dip in the number in flight would close connections that the next requests need again.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        if (options_.keepCookies) {
            share_ = curl_share_init();
            // All transfers run on the one thread, so the share needs no locks.
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }

    ~Engine() {
        delivery_->handOver();
        for (CURL* easy : idle_) {
            curl_easy_cleanup(easy);
        }
        curl_multi_cleanup(multi_);
        if (share_) {
            curl_share_cleanup(share_);
        }
        ::close(wake_);
        ::close(epoll_);
    }

    // On the caller's thread: everything that needs neither libcurl's multi handle nor the
    // thread. A refused request is dropped with its completion, which then never runs.
    Result<> send(HttpRequest request, HttpSession::Completion completion) {
        auto transfer = std::make_unique<Transfer>();
        transfer->request = std::move(request);
        transfer->completion = std::move(completion);
        transfer->sequence = currentSequence();
        if (std::string refused = check(*transfer); !refused.empty()) {
            return Error{failureText(refused, transfer->request)};
        }
        if (stopping_) {
            return Error{std::string(kClosed)};
        }
        enqueue(std::move(transfer));
        return {};
    }

    void enqueue(std::unique_ptr<Transfer> transfer) {
        bool wasEmpty;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = pending_.empty();
            pending_.push_back(std::move(transfer));
        }
        // The thread takes the whole queue when it wakes, so one signal per batch is enough.
        if (wasEmpty) {
            wake();
        }
    }

    // Ends the thread's loop; with silently, the transfers it cancels then are not answered.
    void stop(bool silently = false) {
        silent_ = silent_ || silently;
        stopping_ = true;
        wake();
    }

    // Forgets the answers on their way to their senders.
    void dropAnswers() { delivery_->drop(); }

    void run() {
        epoll_event events[64];
        while (!stopping_) {
            int wait = 1000;
            if (deadline_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline_ - std::chrono::steady_clock::now());
                wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
            }
            int n = ::epoll_wait(epoll_, events, 64, wait);
            int running = 0;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_) {
                    std::uint64_t count;
                    (void)!::read(wake_, &count, sizeof count);
                    startPending();
                    continue;
                }
                if (ignoreStray(fd)) {
                    continue;
                }
                int flags = 0;
                flags |= (events[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0;
                flags |= (events[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0;
                flags |= (events[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0;
                curl_multi_socket_action(multi_, fd, flags, &running);
            }
            if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) {
                deadline_.reset();
                curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            finishDone();
        }
        cancelAll();
    }

private:
    // What the epoll set holds for one descriptor. A connection libcurl puts back into its cache
    // stays registered: the next request on it usually waits for the same event, so it costs no
    // system call then. Only sockets opened and closed through our own callbacks are kept that
    // way, since only their end is known; anything else leaves the set when libcurl is done.
    struct Watch {
        std::uint32_t events = 0; // registered for, when registered
        bool registered = false;
        bool wanted = false; // libcurl waits on it
        bool ours = false;
    };

    Watch& watch(int fd) {
        if (static_cast<size_t>(fd) >= watches_.size()) {
            watches_.resize(static_cast<size_t>(fd) + 1);
        }
        return watches_[static_cast<size_t>(fd)];
    }

    void unregister(int fd, Watch& w) {
        if (w.registered) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            w.registered = false;
        }
    }

    // An idle cached connection became readable (the server closed it, most likely): libcurl
    // finds that out itself before reusing it, so it only leaves the set here.
    bool ignoreStray(int fd) {
        if (static_cast<size_t>(fd) >= watches_.size() || watches_[fd].wanted) {
            return false;
        }
        unregister(fd, watches_[fd]);
        return true;
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto* self = static_cast<Engine*>(user);
        Watch& w = self->watch(socket);
        if (what == CURL_POLL_REMOVE) {
            w.wanted = false;
            if (!w.ours) {
                self->unregister(socket, w);
            }
            return 0;
        }
        w.wanted = true;
        std::uint32_t events =
            ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
        if (w.registered && w.events == events) {
            return 0;
        }
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = socket;
        int op = w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(self->epoll_, op, socket, &ev) != 0) {
            // The set knew better (a descriptor shared with a child, say): take its word.
            op = errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            ::epoll_ctl(self->epoll_, op, socket, &ev);
        }
        w.registered = true;
        w.events = events;
        return 0;
    }

    static curl_socket_t onOpen(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Engine*>(user);
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            return CURL_SOCKET_BAD;
        }
        self->watch(fd) = Watch{.ours = true};
        return fd;
    }

    static int onClose(void* user, curl_socket_t socket) {
        auto* self = static_cast<Engine*>(user);
        Watch& w = self->watch(socket);
        // Closing removes it from the set by itself, unless a child process shares it.
        self->unregister(socket, w);
        w = Watch{};
        return ::close(socket);
    }

    static int onTimer(CURLM*, long timeoutMs, void* user) {
        auto* self = static_cast<Engine*>(user);
        if (timeoutMs < 0) {
            self->deadline_.reset();
        } else {
            self->deadline_ =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        return 0;
    }

    void startPending() {
        {
            std::lock_guard lock(mutex_);
            starting_.swap(pending_);
        }
        for (auto& transfer : starting_) {
            transfer->error = start(*transfer);
            if (!transfer->error.empty()) {
                fail(*transfer, transfer->error);
                continue;
            }
            transfer->slot = active_.size();
            active_.push_back(transfer.release());
        }
        starting_.clear();
    }

    // Checks the request and builds what libcurl is given; returns a failure text, or "".
    std::string check(Transfer& t) const {
        const HttpRequest& request = t.request;
        // Parsed once here and handed to libcurl as it is, which then does not parse it again.
        // (libcurl would stop reading a text with a NUL at the NUL.)
        t.url = curl_url();
        if (request.url.find('\0') != std::string::npos || !t.url ||
            curl_url_set(t.url, CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
            curl_url_cleanup(t.url);
            t.url = nullptr;
            return std::string(HttpSession::kInvalidAddress);
        }
        t.method = upper(request.method);
        if (!isToken(t.method)) {
            return "invalid method";
        }
        if (!caError_.empty()) {
            return caError_;
        }

        // The session's headers, unless the request has its own of the same name, then the
        // request's.
        auto eachHeader = [&](auto&& visit) {
            for (const auto& h : options_.headers) {
                bool overridden =
                    std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& r) {
                        return equalsIgnoringCase(r.first, h.first);
                    });
                if (!overridden) {
                    visit(h.first, h.second);
                }
            }
            for (const auto& h : request.headers) {
                visit(h.first, h.second);
            }
        };
        bool valid = true;
        bool hasContentType = false;
        size_t lines = 0;
        size_t bytes = 0;
        eachHeader([&](const std::string& name, const std::string& value) {
            valid = valid && isToken(name) && isSafeHeaderValue(value);
            hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
            ++lines;
            bytes += name.size() + value.size() + 3;
        });
        if (!valid) {
            return "invalid header";
        }
        // libcurl would otherwise add a form content type to bodies, and wait for a
        // "100 Continue" before sending large ones.
        const std::string& method = t.method;
        bool carriesBody = method != "HEAD" && (request.body || method == "POST" ||
                                                method == "PUT" || method == "PATCH");
        static constexpr std::string_view noContentType = "Content-Type:";
        static constexpr std::string_view noExpect = "Expect:";
        if (carriesBody) {
            lines += hasContentType ? 1 : 2;
            bytes += noContentType.size() + noExpect.size() + 2;
        }
        std::string& text = t.headerText;
        text.reserve(bytes);
        eachHeader([&](const std::string& name, const std::string& value) {
            text += name;
            // "Name;" is libcurl's form for a header with an empty value.
            text += value.empty() ? ";" : ": ";
            text += value;
            text += '\0';
        });
        if (carriesBody) {
            if (!hasContentType) {
                text += noContentType;
                text += '\0';
            }
            text += noExpect;
            text += '\0';
        }
        t.headerList.resize(lines);
        char* line = text.data();
        for (size_t i = 0; i < lines; ++i) {
            t.headerList[i].data = line;
            t.headerList[i].next = i + 1 < lines ? &t.headerList[i + 1] : nullptr;
            line += std::char_traits<char>::length(line) + 1;
        }
        return "";
    }

    // On the session's thread: gives the transfer a handle set up for it; returns a failure
    // text, or "" when it runs.
    std::string start(Transfer& t) {
        CURL* e = acquireHandle();
        if (!e) {
            return "could not start the transfer";
        }
        t.easy = e;
        const HttpRequest& request = t.request;
        // What differs between requests; everything else was set when the handle was made.
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_CURLU, t.url);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList.empty() ? nullptr : &t.headerList[0]);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        auto timeout = request.timeout;
        auto cap = options_.maxTransferTime;
        if (cap.count() > 0 && (timeout.count() <= 0 || cap < timeout)) {
            timeout = cap;
        }
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(0, timeout.count()) * 1000));
        t.maxBodyBytes = options_.maxBodyBytes;

        // Back to a plain GET with no body, whatever the handle carried before.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        const std::string& method = t.method;
        const std::string* body = request.body ? &*request.body : nullptr;
        static const std::string empty;
        if (method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (method != "GET" || body) {
            if (method != "POST") {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
            // Methods that normally carry a body announce an empty one rather than none.
            if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) {
                body = &empty;
            }
            if (body) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(body->size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
            }
        }
        if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
            return "could not start the transfer";
        }
        return "";
    }

    // Handles are reused: a fresh one costs more than the request it carries.
    CURL* acquireHandle() {
        if (!idle_.empty()) {
            CURL* easy = idle_.back();
            idle_.pop_back();
            return easy;
        }
        CURL* e = curl_easy_init();
        if (!e) {
            return nullptr;
        }
        // The session's settings, the same for every request.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpen);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::onClose);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        if (noProxy_) {
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        }
        if (!caBlob_.empty()) {
            curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            // The blob already holds the system store; don't load it a second time.
            curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        }
        if (share_) {
            curl_easy_setopt(e, CURLOPT_SHARE, share_);
            curl_easy_setopt(e, CURLOPT_COOKIEFILE, ""); // cookie engine on, no file
        }
        if (options_.idleTimeout.count() > 0) {
            long idle = static_cast<long>(options_.idleTimeout.count());
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, idle);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, idle);
        }
        if (options_.maxBodyBytes) {
            curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(std::min<std::uint64_t>(
                                 options_.maxBodyBytes, std::uint64_t(INT64_MAX))));
        }
        return e;
    }

    // A finished handle keeps its settings (and libcurl its connections) for the next request.
    void releaseHandle(Transfer& transfer) {
        if (idle_.size() < kMaxIdleHandles) {
            curl_easy_setopt(transfer.easy, CURLOPT_ERRORBUFFER, nullptr);
            curl_easy_setopt(transfer.easy, CURLOPT_CURLU, nullptr);
            curl_easy_setopt(transfer.easy, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(transfer.easy, CURLOPT_POSTFIELDS, nullptr);
            idle_.push_back(transfer.easy);
        } else {
            curl_easy_cleanup(transfer.easy);
        }
        transfer.easy = nullptr;
    }

    // Takes a running transfer out of the list; the caller owns it from then on.
    std::unique_ptr<Transfer> takeActive(Transfer* transfer) {
        Transfer* last = active_.back();
        last->slot = transfer->slot;
        active_[transfer->slot] = last;
        active_.pop_back();
        return std::unique_ptr<Transfer>(transfer);
    }

    void finishDone() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, easy);
            char* owner = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
            if (!owner) {
                continue;
            }
            std::unique_ptr<Transfer> transfer = takeActive(reinterpret_cast<Transfer*>(owner));
            // The status is read out before the handle goes back to the pool.
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
            releaseHandle(*transfer);
            if (code != CURLE_OK) {
                std::string text =
                    transfer->tooLarge || code == CURLE_FILESIZE_EXCEEDED
                        ? "answer larger than " + std::to_string(options_.maxBodyBytes) + " bytes"
                        : describe(code, transfer->errorBuffer);
                fail(*transfer, text);
                continue;
            }
            complete(*transfer, HttpResponse{status, std::move(transfer->body)});
        }
    }

    static std::string describe(CURLcode code, const char* detail) {
        std::string text = curl_easy_strerror(code);
        if (detail && *detail) {
            text += ": ";
            text += detail;
        }
        return text;
    }

    // Failure texts come from libcurl, which may quote what it was given; strip anything that a
    // header carried (credentials, cookies) so that such a text is safe to show or log.
    static std::string scrub(std::string text, const HttpRequest& request,
                             const HttpSession::Options& options) {
        auto strip = [&text](const std::string& value) {
            if (value.size() < 4) {
                return;
            }
            for (size_t pos; (pos = text.find(value)) != std::string::npos;) {
                text.replace(pos, value.size(), "***");
            }
        };
        for (const auto& h : request.headers) {
            strip(h.second);
        }
        for (const auto& h : options.headers) {
            strip(h.second);
        }
        return text;
    }

    std::string failureText(const std::string& text, const HttpRequest& request) const {
        std::string scrubbed = scrub(text, request, options_);
        return scrubbed.empty() ? "transfer failed" : scrubbed;
    }

    void fail(Transfer& transfer, const std::string& text) {
        complete(transfer, Error{failureText(text, transfer.request)});
    }

    void complete(Transfer& transfer, Result<HttpResponse> response) {
        if (silent_) {
            transfer.completion = nullptr;
        }
        if (transfer.completion) {
            delivery_->post(transfer.sequence, std::move(transfer.completion), std::move(response));
        }
    }

    void cancelAll() {
        std::vector<Transfer*> running;
        running.swap(active_);
        for (Transfer* raw : running) {
            std::unique_ptr<Transfer> transfer(raw);
            curl_multi_remove_handle(multi_, transfer->easy);
            fail(*transfer, std::string(kClosed));
        }
        std::vector<std::unique_ptr<Transfer>> rest;
        {
            std::lock_guard lock(mutex_);
            rest.swap(pending_);
        }
        for (auto& transfer : rest) {
            fail(*transfer, std::string(kClosed));
        }
    }

    const HttpSession::Options options_;
    std::string caBlob_; // handed to libcurl uncopied
    const std::string caError_;
    const bool noProxy_;
    CURLM* multi_ = nullptr;
    int epoll_ = -1;
    int wake_ = -1;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    CURLSH* share_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> silent_{false};
    static constexpr std::string_view kClosed = "session closed";
    std::mutex mutex_;
    std::vector<std::unique_ptr<Transfer>> pending_;
    std::vector<std::unique_ptr<Transfer>> starting_; // the thread's side of pending_
    std::vector<Transfer*> active_;                   // owned; each knows its slot
    std::vector<Watch> watches_;                      // by descriptor
    static constexpr long kMaxIdleConnections = 64;
    static constexpr size_t kMaxIdleHandles = 64;
    std::vector<CURL*> idle_;
    const std::shared_ptr<Delivery> delivery_ = Delivery::make();
};

class CurlSession final : public HttpSession {
public:
    explicit CurlSession(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    // Starts the thread unless the process is closing its sessions, then the session refuses
    // every request.
    void open(const std::shared_ptr<CurlSession>& self) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.sessions, [](const auto& s) { return s.expired(); });
        if (r.closed) {
            engine_->stop(true);
            return;
        }
        r.sessions.push_back(self);
        thread_ = std::thread([engine = engine_] { engine->run(); });
    }

    ~CurlSession() override { close(false); }

    Result<> send(HttpRequest request, Completion completion) override {
        return engine_->send(std::move(request), std::move(completion));
    }

    void close(bool silently) {
        engine_->stop(silently);
        std::lock_guard lock(joinMutex_);
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                // A completion let go of there (a silent cancel) held the last reference: the
                // thread ends by itself once it returns.
                thread_.detach();
            } else {
                thread_.join();
            }
        }
        if (silently) {
            engine_->dropAnswers();
        }
    }

private:
    std::shared_ptr<Engine> engine_;
    std::mutex joinMutex_;
    std::thread thread_;
};

} // namespace

namespace detail {

std::string defaultSystemCaFile() {
    initCurlOnce();
    std::string path;
    if (CURL* e = curl_easy_init()) {
        char* info = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_CAINFO, &info) == CURLE_OK && info) {
            path = info;
        }
        curl_easy_cleanup(e);
    }
    return path.empty() ? "/etc/ssl/certs/ca-certificates.crt" : path;
}

std::shared_ptr<HttpSession> makeHttpSession(HttpSession::Options options,
                                             const std::string& systemCaFile) {
    initCurlOnce();
    std::string blob;
    std::string error;
    if (!options.caFile.empty()) {
        // libcurl's CA file replaces the system bundle, so hand it both in one piece.
        auto extra = Files::read(options.caFile, 16u << 20);
        if (!extra) {
            error = "cannot read the CA file " + options.caFile;
        } else {
            blob = Files::read(systemCaFile, 64u << 20).value_or("");
            blob += "\n";
            blob += *extra;
            blob += "\n";
        }
    }
    auto session = std::make_shared<CurlSession>(
        std::make_shared<Engine>(std::move(options), std::move(blob), std::move(error)));
    session->open(session);
    return session;
}

} // namespace detail

void HttpSession::closeAll() {
    std::vector<std::shared_ptr<CurlSession>> open;
    {
        Registry& r = registry();
        std::unique_lock lock(r.mutex);
        r.closed = true;
        for (auto& weak : r.sessions) {
            if (auto session = weak.lock()) {
                open.push_back(std::move(session));
            }
        }
        r.sessions.clear();
        // From now on no completion starts; those running on other threads end first.
        r.idle.wait(lock, [&] { return r.running == completionsHere; });
    }
    for (auto& session : open) {
        session->close(true);
    }
}

std::shared_ptr<HttpSession> HttpSession::make(Options options) {
    std::string system = options.caFile.empty() ? std::string() : detail::defaultSystemCaFile();
    return detail::makeHttpSession(std::move(options), system);
}

} // namespace lumo
