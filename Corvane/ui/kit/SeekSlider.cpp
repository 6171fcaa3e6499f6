#include "Corvane/ui/kit/SeekSlider.h"

#include <QProxyStyle>
#include <QSlider>

namespace corvane::ui {
namespace {

// The application's style, except that the left button sets the slider's value absolutely.
class AbsoluteClickStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override
    {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
            return int(Qt::LeftButton);
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

} // namespace

QSlider* makeSeekSlider(QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    auto* style = new AbsoluteClickStyle;
    style->setParent(slider);
    slider->setStyle(style);
    return slider;
}

} // namespace corvane::ui
