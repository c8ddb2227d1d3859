/*
 * Generates a set of profiles, posts and comments in memory on the first call of dataset(), then
 * answers lookups and sums over it. Profiles are copied from a fixed table, posts pick their
 * author from those profiles, and comments pick from the finished posts, so the three stages must
 * run in that order. Random choices come from one generator seeded with kToday, which makes the
 * number and order of draws part of the result. Dates are handled as day counts back from kToday,
 * and two calendar conversions that undo each other turn them into text and back.
 */
#include "dataset.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace lumaquist::sandbox {

namespace {

/// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int daysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Integer division truncates towards zero, so negative years are moved down first to get a
  // floor. January of year 0 becomes y = -1, which gives era -1 and yoe 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, with 1 March as 0. 14 December gives (153 * 9 + 2) / 5 + 13 =
  // 288.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 2026-12-14 this is 5 * 146097 + 9784 - 719468 = 20801.
  return era * 146097 + static_cast<int>(doe) - 719468;
}

// Inverse of daysFromCivil, with the results in the reference parameters. Day 20801 gives era 5,
// doe 9784, yoe 26, doy 288 and mp 9, which is 2026-12-14.
void civilFromDays(int z, int &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Without that, the last day of an era, 146096,
  // would give year 400; with it, 145999 / 365 is 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that daysFromCivil took them from.
  y += m <= 2;
}

/// kToday as year, month and day.
struct CivilDate {
  int year;
  unsigned month, day;
};
// Reads the fields by fixed position (0, 5 and 8) at compile time and doesn't check them, so
// kToday must keep the form YYYY-MM-DD. It also seeds Random: 2026-12-14 gives 20261214, and
// another date gives other data.
constexpr CivilDate kTodayDate = [] {
  const auto digits = [](std::size_t from, std::size_t count) {
    unsigned n = 0;
    for (std::size_t k = from; k < from + count; ++k)
      n = n * 10 + static_cast<unsigned>(kToday[k] - '0');
    return n;
  };
  return CivilDate{static_cast<int>(digits(0, 4)), digits(5, 2), digits(8, 2)};
}();

int todayNumber() {
  return daysFromCivil(kTodayDate.year, kTodayDate.month, kTodayDate.day);
}

/// A small deterministic generator (splitmix64), so the data never changes between runs.
class Random {
public:
  // The state moves on by one step per call, and unsigned overflow wraps as intended. Adding or
  // removing a draw anywhere in build() changes the values that follow it.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must be positive, since zero would divide by zero. The remainder is taken
  // unsigned, so it can't be negative.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  template <class T, std::size_t N> const T &pick(const T (&items)[N]) {
    return items[below(static_cast<int>(N))];
  }

private:
  // Seeded by the date, so that the data is the sandbox's own for that day.
  std::uint64_t state_ = static_cast<std::uint64_t>(kTodayDate.year) * 10000 +
                         std::uint64_t{kTodayDate.month} * 100 + kTodayDate.day;
};

// Plain pointers let the table be constexpr; build() copies each row into a Profile. The rows are
// filled by position, so the field order matters.
struct ProfileSeed {
  const char *platform, *name, *displayName;
  std::int64_t followers;
  bool verified;
  const char *bio;
};

// Authors are drawn by index, so adding or moving a row changes the generated posts. A name must
// stay unique within its platform even when case is ignored, because findProfile returns the first
// match.
constexpr ProfileSeed kProfiles[] = {
    {"x", "KompasTV", "Kompas TV", 3200000, true, "Independen, Tepercaya. Berita terkini 24 jam."},
    {"x", "Metro_TV", "Metro TV", 2150000, true, "Knowledge to Elevate. Official account."},
    {"x", "jakartapost", "The Jakarta Post", 980000, true, "Indonesia's leading English daily."},
    {"x", "budi_santoso", "Budi Santoso", 12400, false, "Warga Jakarta. Kopi, sepeda, politik."},
    {"x", "techwatch_id", "TechWatch ID", 87000, false, "Gadgets, startups and everything tech."},
    {"x", "rainforest_now", "Rainforest Now", 45300, false, "Saving forests, one tweet at a time."},
    {"instagram", "kompastv", "Kompas TV", 1800000, true, "Berita visual dari Kompas TV."},
    {"instagram", "dapurnusantara", "Dapur Nusantara", 640000, true,
     "Resep rumahan 🍲 setiap hari."},
    {"instagram", "travelwithsari", "Sari · Travel", 210000, false,
     "Bali ✈️ Lombok ✈️ Flores."},
    {"instagram", "fitlife.id", "FitLife Indonesia", 155000, false, "Sehat itu gaya hidup."},
    {"instagram", "kopi_kenangan_fans", "Pecinta Kopi", 33000, false,
     "Satu cangkir, seribu cerita ☕"},
    {"tiktok", "metrotvnews", "Metro TV News", 2600000, true, "Berita singkat, padat, jelas."},
    {"tiktok", "dancewithdewi", "Dewi Lestari", 920000, false, "Dance covers & tutorials 💃"},
    {"tiktok", "resep_mama", "Resep Mama", 410000, false, "Masakan mama, resep keluarga."},
    {"tiktok", "gadgetin", "GadgetIn", 770000, true, "Review gadget jujur."},
    {"facebook", "KompasTV", "Kompas TV", 5400000, true, "Halaman resmi Kompas TV."},
    {"facebook", "komunitas_kucing", "Komunitas Pecinta Kucing", 88000, false, "Meong! 🐱"},
    {"facebook", "warung_kopi", "Warung Kopi Nusantara", 12500, false, "Ngopi dulu biar waras."},
    {"linkedin", "andi-pratama", "Andi Pratama", 15800, false, "Product lead · fintech · Jakarta"},
    {"linkedin", "startup-nusantara", "Startup Nusantara", 61000, true,
     "Indonesia's startup ecosystem."},
    {"linkedin", "hr-insights", "HR Insights Asia", 27400, false, "Hiring, culture and careers."},
    {"youtube", "MetroTVNews", "Metro TV News", 4100000, true, "Kanal resmi Metro TV."},
    {"youtube", "GadgetIn", "GadgetIn", 6300000, true, "Unboxing & review."},
    {"youtube", "Kuliner_Asik", "Kuliner Asik", 890000, false, "Jalan-jalan, makan-makan."},
    {"news_portal", "kompas.com", "Kompas.com", 0, true, "Portal berita Kompas."},
    {"news_portal", "detik.com", "detikcom", 0, true, "Informasi terkini dan terbaru."},
    {"news_portal", "tempo.co", "Tempo.co", 0, true, "Jurnalisme investigasi."},
};

// A subject must not contain a full stop, because comments quote a post up to its first one. All
// four subjects must be filled: a missing one would be a null pointer, and building the content
// would fail on it.
struct Topic {
  const char *hashtag;
  const char *subjects[4];
};

constexpr Topic kTopics[] = {
    {"#banjir",
     {"Banjir di Jakarta Utara", "Flooding in Bekasi", "Banjir rob di Semarang",
      "Heavy rain floods Kemang"}},
    {"#pemilu",
     {"Debat kandidat malam ini", "Election turnout figures", "Hasil quick count",
      "Campaign rally in Surabaya"}},
    {"#kuliner",
     {"Nasi goreng kambing legendaris", "Sate padang di Cikini", "Es kopi susu gula aren",
      "Bakso urat terenak"}},
    {"#teknologi",
     {"Peluncuran ponsel lipat baru", "New AI assistant launch", "5G rollout in Bandung",
      "Review laptop tipis"}},
    {"#timnas",
     {"Timnas menang 2-1", "Garuda squad announced", "Latihan timnas U-23",
      "Penalty drama in the final"}},
    {"#ekonomi",
     {"Rupiah melemah terhadap dolar", "Inflation data released", "Harga beras naik",
      "Stock index closes higher"}},
    {"#startup",
     {"Series B funding round", "Startup layoffs this quarter", "Fintech unicorn IPO",
      "Accelerator demo day"}},
    {"#travel",
     {"Sunrise di Bromo", "Hidden beaches in Lombok", "Mudik lebih awal", "Labuan Bajo itinerary"}},
    {"#cuaca",
     {"Cuaca panas ekstrem", "Storm warning for the coast", "Musim hujan tiba",
      "Hujan deras sore ini"}},
    {"#kopi",
     {"Kopi Gayo terbaik", "Café baru di Blok M", "Latte art competition",
      "Manual brew pagi hari"}},
};

constexpr const char *kPositive[] = {"Luar biasa, mantap sekali!", "Great news, love it!",
                                     "Senang banget lihat ini 😍",  "Amazing work by everyone.",
                                     "Hebat, sukses terus!",       "This is a big win 🎉"};
constexpr const char *kNegative[] = {
    "Sangat kecewa dengan situasi ini.", "Terrible, this is bad.",
    "Macet parah dan buruk sekali 😡",    "What a sad day.",
    "Krisis lagi, gagal total.",         "People are angry about it."};
constexpr const char *kNeutral[] = {
    "Update terbaru sore ini.",          "More details to follow.",
    "Simak laporan lengkapnya.",         "Here is what we know so far.",
    "Informasi lebih lanjut di tautan.", "Thread below 👇"};

constexpr const char *kCommenters[] = {
    "rina_w",  "agus.setiawan", "maya_putri", "dimas_87", "sarah.j",  "ikhsan",
    "lucia_m", "kevin.tan",     "nurul_h",    "yoga99",   "fajar.id", "amelia_r",
};
constexpr const char *kCommentTexts[] = {
    "Setuju banget!",
    "Great point 👍",
    "Kecewa, harusnya lebih baik.",
    "Mantap, terima kasih infonya",
    "This is terrible.",
    "Sumbernya dari mana?",
    "Love this ❤️",
    "Semoga cepat pulih.",
    "Bad take, honestly.",
    "Menarik sekali.",
    "Where is this?",
    "Hebat! Lanjutkan.",
};

// Fields are zero-padded to a fixed width, as in 2026-12-14T09:05:00Z, so comparing two of these
// strings as text orders them by time. The sorts in build() depend on that.
std::string isoTime(int daysAgo, int hour, int minute) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:00Z", dateOf(daysAgo).c_str(), hour, minute);
  return buf;
}

// Video and article platforms return without a draw while the others use one, so changing a
// profile's platform also shifts the random values after it.
const char *mediaFor(std::string_view platform, Random &random) {
  if (platform == "tiktok" || platform == "youtube") return "video";
  if (platform == "news_portal") return "article";
  if (platform == "instagram") return random.below(3) == 0 ? "video" : "image";
  return random.below(2) == 0 ? "text" : "image";
}

Dataset build() {
  Dataset data;
  Random random;
  // The profiles are complete before the first post is made. The loop below keeps references into
  // this vector, and growing it there could invalidate them.
  for (const ProfileSeed &p : kProfiles)
    data.profiles.push_back({p.platform, p.name, p.displayName, p.followers, p.verified, p.bio});

  constexpr int kPostCount = 360;
  for (int i = 0; i < kPostCount; ++i) {
    const Profile &author = data.profiles[static_cast<std::size_t>(
        random.below(static_cast<int>(data.profiles.size())))];
    const Topic &topic = random.pick(kTopics);
    const int mood = random.below(3);
    const char *remark = mood == 0   ? random.pick(kPositive)
                         : mood == 1 ? random.pick(kNegative)
                                     : random.pick(kNeutral);
    Post post;
    // Ids follow the order of generation, 100001 to 100360. After the sort by time they are no
    // longer in sequence.
    post.id = 100001 + i;
    post.platform = author.platform;
    post.author = author.name;
    // The content reads like "Sunrise di Bromo. Great news, love it! #travel", with the subject
    // ending at the first full stop.
    post.content = std::string(random.pick(topic.subjects)) + ". " + remark + " " + topic.hashtag;
    post.hashtags.push_back(topic.hashtag);
    if (random.below(4) == 0) {
      const Topic &extra = random.pick(kTopics);
      // Compares pointers, not text. Both come from kTopics, so drawing the same row twice gives
      // equal pointers and the tag isn't repeated.
      if (extra.hashtag != topic.hashtag) {
        post.content += std::string(" ") + extra.hashtag;
        post.hashtags.push_back(extra.hashtag);
      }
    }
    // Ranges from 0 to 89, which is 2026-12-14 back to 2026-09-16. It is set first because
    // postedAt is derived from it.
    post.daysAgo = random.below(kDaysOfData);
    post.postedAt = isoTime(post.daysAgo, 6 + random.below(16), random.below(60));
    // Followers in thousands, but at least 20, so that news portals with 0 followers still get
    // reactions. 3200000 followers give 3200 and a base of 800 to 32000 likes; the minimum of 20
    // gives 5 to 200.
    const std::int64_t reach = std::max<std::int64_t>(author.followers, 20000) / 1000;
    post.likes = reach * (1 + random.below(40)) / 4 + random.below(50);
    // A figure derived from the likes, independent of how many Comment records are generated for
    // this post below.
    post.comments = post.likes / (8 + random.below(20)) + random.below(5);
    post.shares = post.likes / (10 + random.below(30));
    post.mediaType = mediaFor(author.platform, random);
    data.posts.push_back(std::move(post));
  }
  // Newest first, with posts of the same minute kept in order of generation. Comments pick posts
  // by index, so this order also decides which post each comment belongs to.
  std::stable_sort(data.posts.begin(), data.posts.end(),
                   [](const Post &a, const Post &b) { return a.postedAt > b.postedAt; });

  constexpr int kCommentCount = 720;
  for (int i = 0; i < kCommentCount; ++i) {
    // The index is in range because the loop above added exactly kPostCount posts.
    const Post &post = data.posts[static_cast<std::size_t>(random.below(kPostCount))];
    Comment c;
    c.id = 500001 + i;
    c.postId = post.id;
    c.platform = post.platform;
    c.commenter = random.pick(kCommenters);
    c.postOwner = post.author;
    // A reaction that names the post's subject and topic, so searches over comments find the
    // same words as over posts.
    c.content = std::string(random.pick(kCommentTexts)) + " " +
                post.content.substr(0, post.content.find('.')) + " " + post.hashtags.front();
    // A comment falls on the post's day or up to two days later, but not after kToday: a post from
    // 1 day ago with a draw of 2 gives -1, which becomes 0.
    c.daysAgo = std::max(0, post.daysAgo - random.below(3));
    c.commentedAt = isoTime(c.daysAgo, 6 + random.below(17), random.below(60));
    c.likes = random.below(300);
    data.comments.push_back(std::move(c));
  }
  std::stable_sort(
      data.comments.begin(), data.comments.end(),
      [](const Comment &a, const Comment &b) { return a.commentedAt > b.commentedAt; });
  return data;
}

} // namespace

const Dataset &dataset() {
  // Initialisation of a local static is thread-safe, and the reference stays valid until the
  // program exits. build() must not call findProfile or totalsOf, since they would enter this
  // initialisation again.
  static const Dataset data = build();
  return data;
}

// Counts back across month ends through the day number, so 14 gives 2026-11-30. A negative value
// gives a date after kToday.
std::string dateOf(int daysAgo) {
  int y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(todayNumber() - daysAgo, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

std::optional<int> daysAgoOf(std::string_view date) {
  // The length is checked first, which keeps the index reads and the field ranges below inside the
  // text.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  const auto number = [&](std::size_t from, std::size_t len, int &out) {
    const auto [end, ec] = std::from_chars(date.data() + from, date.data() + from + len, out);
    // The number must fill its whole field. A month of "1a" parses as 1 but stops early and is
    // refused.
    return ec == std::errc() && end == date.data() + from + len;
  };
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  // Must come before the casts to unsigned, which would turn a negative month or day into a huge
  // number.
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const int day = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  // Reject dates like 2026-02-31 that roll over into the next month.
  int cy = 0;
  unsigned cm = 0, cd = 0;
  // Converting back exposes an impossible day: 2026-02-31 returns as 2026-03-03 and no longer
  // matches the input.
  civilFromDays(day, cy, cm, cd);
  if (cy != y || static_cast<int>(cm) != m || static_cast<int>(cd) != d) return std::nullopt;
  // Dates after kToday give a negative result, such as -1 for 2026-12-15, and dates older than the
  // data are accepted too.
  return todayNumber() - day;
}

std::int64_t engagement(const Post &p) {
  // 100 likes, 10 comments and 5 shares give 100 + 20 + 15 = 135.
  return p.likes + 2 * p.comments + 3 * p.shares;
}

// Case is ignored for the name only; the platform must match exactly. The pointer refers to the
// shared dataset, so callers must not delete it.
const Profile *findProfile(std::string_view platform, std::string_view name) {
  for (const Profile &p : dataset().profiles)
    if (p.platform == platform && lowerASCII(p.name) == lowerASCII(name)) return &p;
  return nullptr;
}

ProfileTotals totalsOf(const Profile &profile, std::int64_t days) {
  ProfileTotals t;
  for (const Post &p : dataset().posts) {
    // A period of 1 covers kToday alone, 0 or less matches nothing, and 90 or more takes in all
    // the data. A profile without posts gets zero totals.
    if (p.platform != profile.platform || p.author != profile.name || p.daysAgo >= days) continue;
    ++t.posts;
    t.likes += p.likes;
    t.comments += p.comments;
    t.shares += p.shares;
    // The entry starts at zero on first use, so media types without posts are absent from the map,
    // and the counts add up to t.posts.
    ++t.media[p.mediaType];
  }
  return t;
}

bool containsFolded(std::string_view text, std::string_view needle) {
  // Matches parts of words as well, so "rob" is found in "problem".
  return lowerASCII(text).find(lowerASCII(needle)) != std::string::npos;
}

} // namespace lumaquist::sandbox
