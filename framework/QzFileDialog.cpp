/*
 * Wraps the desktop's file and folder dialogs behind the DoModal of QzDialog, without ever
 * creating a QzWnd window itself. DoModal branches on folderMode: PickFolder stores a folder name,
 * while PickFile fills an OPENFILENAMEW, shows the open or save dialog and stores the name and
 * filter id. Texts are held as UTF-8 and converted to wide characters on the way in and back on
 * the way out.
 */
#include "QzFileDialog.h"

#include "QzApp.h"

#include "TextConv.h"
#include "TextFormat.h"

#include <algorithm>

namespace {

// A zeroed buffer of MAX_PATH characters holding as much of text as fits, terminated.
std::vector<wchar_t> PathBuffer(const std::string& utf8)
{
    // At most MAX_PATH - 1 characters are copied, so the last one stays zero and longer text is
    // cut without notice.
    std::vector<wchar_t> buffer(MAX_PATH, L'\0');
    if (!utf8.empty()) {
        std::wstring wide;
        Utf8ToWide(wide, utf8);
        std::copy_n(wide.begin(), std::min<std::size_t>(wide.size(), MAX_PATH - 1), buffer.begin());
    }
    return buffer;
}

} // namespace

// The rectangle is a mere placeholder, as the desktop places its own dialog.
QzFileDialog::QzFileDialog(const char* defaultExtensions) : QzDialog(RECT{0, 0, 1, 1}, std::string())
{
    if (defaultExtensions) {
        // With "png;jpg" the default extension becomes "png".
        std::vector<std::string> pieces = SplitList(defaultExtensions);
        if (!pieces.empty())
            defaultExtension = pieces.front();
    }
}

QzFileDialog::~QzFileDialog() = default;

int QzFileDialog::AddFilter(const std::string& description, const std::string& extensions, int32_t id)
{
    // The order of the calls is the order in the list, and id is what chosenFilterId reports when
    // the user picks this entry.
    filters.push_back(Filter{description, SplitList(extensions), id});
    return static_cast<int>(filters.size());
}

std::string QzFileDialog::GetFileName() const { return fileName; }

uint8_t QzFileDialog::DoModal() { return folderMode ? PickFolder() : PickFile(); }

uint8_t QzFileDialog::PickFolder()
{
    std::wstring wideTitle;
    Utf8ToWide(wideTitle, title);
    std::wstring folder;
    Utf8ToWide(folder, initialFolder);
    std::vector<wchar_t> chosen(MAX_PATH, L'\0');
    if (!PickFolderDialog(nullptr, wideTitle.empty() ? nullptr : wideTitle.c_str(), folder.c_str(), chosen.data(),
                          MAX_PATH))
        return 0;
    chosen.back() = L'\0';
    // An empty result leaves fileName alone although 1 is answered. Otherwise a slash is added, so
    // "art" becomes "art/" and a file name can be appended directly.
    if (chosen.front() != L'\0')
        fileName = WideCStrToUtf8(chosen.data()) + "/";
    return 1;
}

// Builds the list with '|' between the pieces and turns each '|' into a NUL at the end. "Images"
// with png and jpg gives "Images (*.png;*.jpg)|*.png;*.jpg|". A '|' inside a description would
// therefore split the entry. idOfPosition must gain one id for each entry, in the same order as
// the text.
std::wstring QzFileDialog::BuildFilterText(const std::vector<Filter>& filters, bool combinedEntry, bool allFilesEntry,
                                           bool openDialog, std::vector<int32_t>& idOfPosition)
{
    idOfPosition.clear();
    const bool combined = combinedEntry && openDialog;
    // The combined entry is put in front of the text after the loop, so its id has to go in first.
    if (combined)
        idOfPosition.push_back(-1);
    std::wstring text;
    std::wstring everyPattern;
    for (const Filter& filter : filters) {
        std::wstring patterns;
        for (const std::string& extension : filter.extensions) {
            std::wstring one = FormatW(L"*.%s", extension);
            patterns = patterns.empty() ? one : FormatW(L"%s;%s", patterns, one);
        }
        if (combinedEntry)
            everyPattern = FormatW(L"%s%s%s", everyPattern, everyPattern.empty() ? L"" : L";", patterns);
        idOfPosition.push_back(filter.id);
        std::wstring description;
        Utf8ToWide(description, filter.description);
        text += FormatW(L"%s (%s)|%s|", description, patterns, patterns);
    }
    if (combined)
        text = FormatW(L"All Formats (%s)|%s|", everyPattern, everyPattern) + text;
    if (allFilesEntry) {
        idOfPosition.push_back(-1);
        text += L"All Files (*.*)|*.*|";
    }
    // The last entry already ends with one separator; this second one gives the double NUL that
    // closes the list. An empty list stays empty, and PickFile then passes null.
    if (!text.empty())
        text += L"|";
    std::replace(text.begin(), text.end(), L'|', L'\0');
    return text;
}

uint8_t QzFileDialog::PickFile()
{
    // The structure only points into the local strings and buffers below, so they must live until
    // the dialog call returns.
    OPENFILENAMEW ofn;
    ofn.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_OVERWRITEPROMPT;
    ofn.hInstance = TheQzApp ? TheQzApp->instance : nullptr;
    ofn.hwndOwner = parent ? parent->GetHwnd() : nullptr;

    std::wstring defExt;
    if (!defaultExtension.empty())
        Utf8ToWide(defExt, "." + defaultExtension);
    ofn.lpstrDefExt = defExt.c_str();

    std::vector<int32_t> idOfPosition;
    const std::wstring filterText = BuildFilterText(filters, combinedEntry, allFilesEntry, open, idOfPosition);
    ofn.lpstrFilter = filterText.empty() ? nullptr : filterText.c_str();

    // This buffer is both input and output: a save dialog starts with the suggested name, an open
    // dialog with none.
    std::vector<wchar_t> file = PathBuffer(!open ? initialFileName : std::string());
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = MAX_PATH;
    std::vector<wchar_t> folder = PathBuffer(initialFolder);
    std::vector<wchar_t> caption = PathBuffer(title);
    // Empty means the desktop's own choice, not an empty text.
    ofn.lpstrInitialDir = initialFolder.empty() ? nullptr : folder.data();
    ofn.lpstrTitle = title.empty() ? nullptr : caption.data();

    const BOOL confirmed = open ? GetOpenFileNameW(&ofn) : GetSaveFileNameW(&ofn);
    if (!confirmed) {
        CommDlgExtendedError();
        return 0;
    }
    // The dialog counts filters from 1. With a combined entry and one filter of id 5 the ids are
    // {-1, 5}, so index 2 gives position 1 and id 5. Index 0 wraps round here, but the test below
    // catches it and gives 0.
    const std::size_t position = static_cast<std::size_t>(ofn.nFilterIndex) - 1;
    chosenFilterId = ofn.nFilterIndex >= 1 && position < idOfPosition.size() ? idOfPosition[position] : 0;
    file.back() = L'\0';
    fileName = WideCStrToUtf8(file.data());
    return 1;
}
