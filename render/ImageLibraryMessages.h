// The image libraries print their complaints on standard error; this sends them to the
// program's log instead, below the default level, so a normal run stays quiet.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The log level of the libraries' messages: shown only when the log is asked for more than
// the default.
constexpr int kImageLibraryLogLevel = 5;

// Once at start-up, on the main thread, before the first image is read.
void RouteImageLibraryMessages();

// What the image libraries say on one thread while it reads one image file. The libraries'
// messages name no file, and a failed attempt may be tried again with another reader: while
// a scope is open, the thread's messages are kept in it, each once, for the load to print
// with its file's name. Scopes of one thread nest; the innermost one keeps.
class ImageLibraryMessageScope {
public:
    struct Message {
        std::string line;   // the log line the message would have had
        std::string said;   // the message alone, for a sentence about the file
        const char* source;
        int sourceLine;
    };

    ImageLibraryMessageScope();
    ~ImageLibraryMessageScope();
    ImageLibraryMessageScope(const ImageLibraryMessageScope&) = delete;
    ImageLibraryMessageScope& operator=(const ImageLibraryMessageScope&) = delete;

    const std::vector<Message>& Messages() const { return m_messages; }
    // What was said, joined by "; "; empty when nothing was.
    std::string Said() const;
    // For a file that loaded all the same: the kept lines at kImageLibraryLogLevel, each
    // naming the file (subject).
    void Log(const std::string& subject) const;

    // False when no scope is open on this thread: the caller logs the message itself.
    static bool Keep(Message message);

    // At most this many distinct messages are kept, each cut to kMaxMessageBytes; the rest
    // are only counted.
    static constexpr std::size_t kMaxKeptMessages = 8;
    static constexpr std::size_t kMaxMessageBytes = 512;

private:
    std::vector<Message> m_messages;
    std::size_t m_more = 0;
    ImageLibraryMessageScope* m_outer;
};
