// Settings of the viewer that its users may need to change in one place.
#pragma once

// Where a package too new for this viewer sends the user: the installer of the newest viewer.
inline constexpr const wchar_t* kLatestViewerDownloadLocation = L"https://example.com/qzmviewer/latest";
