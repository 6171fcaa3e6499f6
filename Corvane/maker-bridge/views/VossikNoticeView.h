#pragma once

// One maker notice as a slim card across the main window: its title and message (cut after
// three lines), "Learn More" when the notice has a link, the promotion options and the button
// that hides maker news. The card keeps no state: the main window makes a new one for each
// notice and removes it when the notice or the news goes.

#include "maker-framework/VossikPublicFeeds.h"

#include <QWidget>

namespace corvane {

class VossikService;

class VossikNoticeView : public QWidget {
    Q_OBJECT
public:
    VossikNoticeView(vossik::VossikPublicNotice notice, VossikService& service, QWidget* parent = nullptr);

    const vossik::VossikPublicNotice& notice() const { return m_notice; }

private:
    const vossik::VossikPublicNotice m_notice;
};

} // namespace corvane
