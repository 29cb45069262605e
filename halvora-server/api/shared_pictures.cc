/*
 * Puts signed picture addresses in front of another HTTP service and hands that service whatever
 * lies outside their path. The work falls into two steps. `plan` sees only the request head: it
 * checks method, signature and expiry, and either refuses at once or admits the request with a
 * `Shown` value. `handle` gets that value back inside a `std::any`, looks the image up in the
 * store, reads its file and answers with the bytes. The `Shown` is the only thing that passes from
 * one step to the other, so `handle` does not check the signature again.
 */
#include "halvora-server/api/shared_pictures.h"

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <charconv>
#include <chrono>
#include <utility>

#include "halvora-notify/picture_link.h"
#include "halvora-server/pictures/picture.h"
#include "halvora-server/http/routes.h"
#include "halvora-server/api/wire.h"
#include "halvora-types/log.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
namespace notify = halvora::notify;

// A picture whose address held, for the pool to read, and when the address
// expires (seconds since the epoch).
struct Shown {
  halvora::ImageId image;
  std::int64_t expires = 0;
};

// The `expires` of an address whose signature held: digits alone.
std::int64_t expiry_of(std::string_view query) {
  // Takes the first pair that starts with `expires=`, whose name and sign are 8 characters. For
  // "expires=1700&signature=ab" the first pair ends at 12 and gives 1700. The last pair has no '&'
  // after it, so `min` turns npos into the rest's length.
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t end = std::min(rest.find('&'), rest.size());
    const std::string_view pair = rest.substr(0, end);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    if (!pair.starts_with("expires=")) continue;
    std::int64_t expires = 0;
    const std::string_view digits = pair.substr(8);
    (void)std::from_chars(digits.data(), digits.data() + digits.size(), expires);
    return expires;
  }
  return 0;
}

class WithSharedPictures final : public HttpService {
 public:
  WithSharedPictures(std::shared_ptr<HttpService> rest, std::string key,
                     std::shared_ptr<halvora::ImageStore> images)
      : rest_(std::move(rest)), key_(std::move(key)), images_(std::move(images)) {}

  BodyPlan plan(const HttpHead& head) override {
    const std::string_view target(head.target().data(), head.target().size());
    const std::string_view path = path_of(target);
    // The path is tested before the method, so a POST to some other path reaches `rest_` instead
    // of the 405 below.
    if (!path.starts_with(notify::kPictureLinkPath)) return rest_->plan(head);
    if (head.method() != http::verb::get) {
      HttpResponse refused = plain(405, "a picture's address is only read, with GET\n");
      // HTTP requires a 405 answer to name the allowed methods in an Allow header.
      refused.set(http::field::allow, "GET");
      return refuse(std::move(refused));
    }
    // One character is skipped between path and query: with a path of 11 characters the query
    // starts at 12. When the path is the whole target there is no query, and `substr` one past the
    // end would throw.
    const std::string_view query =
        path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    auto shown = notify::check_picture_link(key_, path.substr(notify::kPictureLinkPath.size()),
                                            query, halvora::Timestamp::now());
    if (!shown) {
      const unsigned status = shown.error() == notify::LinkRefusal::kMalformed ? 404
                              : shown.error() == notify::LinkRefusal::kExpired ? 410
                                                                                 : 403;
      return refuse(plain(status, fmt::format("{}\n", notify::sentence(shown.error()))));
    }
    return BodyPlan{.kind = BodyPlan::Kind::read, .limit = 0, .admitted = Shown{*shown, expiry_of(query)}};
  }

  Handled handle(HttpRequest request, std::any admitted) override {
    // The pointer form of `any_cast` gives null for a foreign type instead of throwing. `Shown`
    // lives in the unnamed namespace, so other source files cannot name it, and a value `rest_`
    // admitted goes back to `rest_`.
    const Shown* shown = std::any_cast<Shown>(&admitted);
    if (!shown) return rest_->handle(std::move(request), std::move(admitted));
    auto lookup = images_->image(shown->image);
    if (!lookup) {
      // A missing picture is told to the caller. Other store failures put their detail in the log
      // only, because the caller has shown no credential beyond the address.
      if (std::holds_alternative<halvora::StoreError::NotFound>(lookup.error().cause)) {
        return plain(404, "this picture is no longer kept\n");
      }
      halvora::log::warning("a picture shown at its signed address could not be read: {}",
                            lookup.error().message());
      return plain(500, "the picture could not be read; the server's log says why\n");
    }
    if (!lookup->file) return plain(404, "this picture's file is no longer kept\n");
    auto bytes = read_picture(*lookup->file, lookup->record.byte_len);
    if (!bytes) {
      halvora::log::warning("a picture shown at its signed address could not be read: {}",
                            bytes.error());
      return plain(500, "the picture could not be read; the server's log says why\n");
    }
    // A cache keeps it no longer than its address shows it.
    const std::int64_t left = shown->expires - halvora::Timestamp::now().unix_seconds();
    // The seconds left are counted here, not in `plan`, since time passes while the picture is
    // read: expiring at 1700 and answered at 1640 leaves 60.
    return picture_answer(lookup->record.content_type, std::move(*bytes), std::chrono::seconds(left));
  }

  HttpResponse too_large(const HttpHead& head) override { return rest_->too_large(head); }

 private:
  // Answered from the head, before anything is read: who asks is not known.
  static BodyPlan refuse(HttpResponse answer) {
    answer.prepare_payload();
    BodyPlan plan{.kind = BodyPlan::Kind::answer_after_drain, .limit = 64 * 1024};
    plan.answer = std::move(answer);
    plan.stranger = true;
    return plan;
  }

  std::shared_ptr<HttpService> rest_;
  std::string key_;
  std::shared_ptr<halvora::ImageStore> images_;
};

}  // namespace

std::shared_ptr<HttpService> with_shared_pictures(std::shared_ptr<HttpService> rest,
                                                  std::string key,
                                                  std::shared_ptr<halvora::ImageStore> images) {
  return std::make_shared<WithSharedPictures>(std::move(rest), std::move(key), std::move(images));
}

}  // namespace halvora_server
