// Secret store against the real keyring: load and store of 100 B, 8 KiB and
// 256 KiB values, next to the same value written and read as one item with
// libsecret directly (the reference: no chunking, no lock); and how long a
// synchronous command on the main thread waits while a worker stores a
// large value in another secret (exit code 2 when its median is more than
// twice its median alone, both called at the same rhythm).
//
// Run inside a session with an unlocked keyring, e.g.
//   dbus-run-session -- bash -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets; build/…/bench/bench_secrets'
#include "secrets/secret_store.hpp"
#include "secrets/services.hpp"

#include <libsecret/secret.h>

#include "platform/secret_schema.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using halvrin::secrets::secret_load;
using halvrin::secrets::secret_store;

const SecretSchema* reference_schema() {
    static const SecretSchema schema = halvrin::platform::credential_shaped_schema("org.halvrin.Dorv.BenchReference");
    return &schema;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double time_ms(const std::function<bool()>& f, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        if (!f()) {
            std::fprintf(stderr, "operation failed\n");
            std::exit(1);
        }
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median_ms(t);
}

// A text of `bytes` bytes. Up to 8 KiB ASCII; the 256 KiB value is made of
// two-byte characters (131,072 UTF-16 units), since 256 KiB of ASCII would be
// above the store's 256,000-unit limit.
std::string make_value(std::size_t bytes) {
    if (bytes <= 8192) return std::string(bytes, 'v');
    std::string s;
    s.reserve(bytes);
    while (s.size() + 2 <= bytes) s += "\xC3\xA9";
    return s;
}

}  // namespace

int main() {
    const std::string service = "halvrin-bench-" + std::to_string(::getpid());
    if (auto probe = halvrin::secrets::secret_load(service, "probe"); !probe && !probe.error().is_no_entry()) {
        std::fprintf(stderr, "no usable Secret Service: %s\n", probe.error().text.c_str());
        return 1;
    }

    std::printf("%-10s %12s %12s %12s %12s %8s %8s\n", "value", "store ms", "ref store", "load ms", "ref load",
                "store x", "load x");
    const std::pair<const char*, std::size_t> sizes[] = {{"100 B", 100}, {"8 KiB", 8192}, {"256 KiB", 262144}};
    for (const auto& [label, bytes] : sizes) {
        const std::string value = make_value(bytes);
        const int runs = bytes > 100000 ? 3 : 15;
        const std::string name = std::string("v") + std::to_string(bytes);
        double store = time_ms([&] { return secret_store(service, name, value).ok(); }, runs);
        double load = time_ms(
            [&] {
                auto r = secret_load(service, name);
                return r.ok() && r->size() == value.size();
            },
            runs);
        double ref_store = time_ms(
            [&] {
                return secret_password_store_sync(reference_schema(), SECRET_COLLECTION_DEFAULT, "bench", value.c_str(),
                                                  nullptr, nullptr, "service", service.c_str(), "user", name.c_str(),
                                                  nullptr) != FALSE;
            },
            runs);
        double ref_load = time_ms(
            [&] {
                gchar* v = secret_password_lookup_sync(reference_schema(), nullptr, nullptr, "service", service.c_str(),
                                                       "user", name.c_str(), nullptr);
                bool ok = v != nullptr;
                secret_password_free(v);
                return ok;
            },
            runs);
        std::printf("%-10s %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f\n", label, store, ref_store, load, ref_load,
                    store / ref_store, load / ref_load);
        (void)halvrin::secrets::secret_delete(service, name);
        secret_password_clear_sync(reference_schema(), nullptr, nullptr, "service", service.c_str(), "user",
                                   name.c_str(), nullptr);
    }

    // A synchronous command on this (the main) thread while a worker keeps
    // storing a 256 KiB value in another secret (as the chat vault does):
    // each secret has its own lock, so the command waits only for the
    // keyring itself. Its median may be at most twice its median alone.
    const std::string big = make_value(262144);
    const std::string other_service = service + "-chat";
    if (!halvrin::secrets::store_credentials("https://p.example", service, "token").ok()) return 1;
    // Both series call at the same rhythm, 20 ms apart: a keyring (and a
    // process) that was idle for a while answers a lookup markedly slower
    // than one called back to back, so back-to-back calls alone would be no
    // measure for calls spread out beside the worker.
    const auto command_waits = [&] {
        std::vector<double> waits;
        for (int i = 0; i < 30; ++i) {
            waits.push_back(time_ms([&] { return halvrin::secrets::get_credentials(service).ok(); }, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return waits;
    };
    std::vector<double> back_to_back;
    for (int i = 0; i < 30; ++i)
        back_to_back.push_back(time_ms([&] { return halvrin::secrets::get_credentials(service).ok(); }, 1));
    const std::vector<double> alone = command_waits();
    std::atomic<bool> stop{false};
    std::atomic<int> stores{0};
    std::thread worker([&] {
        while (!stop) {
            if (secret_store(other_service, "big", big).ok()) ++stores;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> contended = command_waits();
    stop = true;
    worker.join();
    std::sort(contended.begin(), contended.end());
    const double ratio = median_ms(contended) / median_ms(alone);
    std::printf("\nget_credentials on the main thread, 20 ms apart: alone %.2f ms median (back to back %.2f ms); "
                "beside a worker storing 256 KiB in another secret (%d stores) %.2f ms median, %.2f ms worst "
                "(x%.2f median, limit x2)\n",
                median_ms(alone), median_ms(back_to_back), stores.load(), median_ms(contended), contended.back(),
                ratio);
    (void)halvrin::secrets::secret_delete(other_service, "big");
    (void)halvrin::secrets::delete_credentials(service);
    return ratio <= 2.0 ? 0 : 2;
}
