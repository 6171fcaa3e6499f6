#include "Corvane/media-tools/MediaPreparationError.h"

namespace corvane {

QString sentence(MediaPreparationError error)
{
    switch (error) {
    case MediaPreparationError::busy:
        return QStringLiteral("Wait for the current preparation to finish, or cancel it first.");
    case MediaPreparationError::unsupported:
        return QStringLiteral("This file cannot be prepared without changing its tracks. The original is still available.");
    case MediaPreparationError::noSpace:
        return QStringLiteral("There is not enough free space for a prepared copy. The original is still available.");
    case MediaPreparationError::storageLimit:
        return QStringLiteral("The prepared-storage limit cannot fit this copy. Clear unused copies or raise the limit "
                              "in Settings. Playing and recently used copies are kept.");
    case MediaPreparationError::originalChanged:
        return QStringLiteral("The original file changed during preparation. Reopen it and try again.");
    case MediaPreparationError::subtitleChanged:
        return QStringLiteral("The selected subtitle changed during preparation. Prepare the file again to include "
                              "the current selection.");
    case MediaPreparationError::invalidOutput:
        return QStringLiteral("The prepared copy did not preserve all media tracks. The original is still available.");
    case MediaPreparationError::invalidIndex:
        return QStringLiteral("A seek index at the front of the prepared copy could not be verified. The original is "
                              "still available.");
    case MediaPreparationError::cancelled:
        return QStringLiteral("Preparation cancelled. The original is still available.");
    }
    return {};
}

} // namespace corvane
