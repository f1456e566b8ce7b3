#include "recording/file_work.hpp"

#include <exception>

#include "log/logger.hpp"

namespace cg::recording {

FileWork::FileWork(const char* what) {
    try {
        pool_ = std::make_unique<boost::asio::thread_pool>(1);
    } catch (const std::exception& e) {
        log::warning(what, " runs on the I/O threads: no thread of its own (", e.what(), ")");
    }
}

FileWork::~FileWork() {
    if (pool_) pool_->join();
}

}  // namespace cg::recording
