/*
 * Turns an errno value into a fixed string literal through a single switch, with no state,
 * allocation or locale lookup, so it can be called from any thread and in constant expressions.
 * The caller passes the number in; errno itself is not read here, so it must be saved before
 * another call can overwrite it. The result is never null, stays valid for the whole program and
 * must not be freed. The text does not include the number, so a message that needs it has to add
 * it.
 */
#pragma once
// French texts for the system's error numbers. The C library describes them in English whatever
// the desktop's language, and its French catalogue is seldom installed; the program speaks French,
// so it keeps its own texts. Header-only, so that the file-manager extension (which does not link
// the client library) shares the same texts.
#include <cerrno>

namespace tolvane {

// The French description of errno `code`; a code the table lacks reads "Erreur système".
constexpr const char* system_text(int code) noexcept {
  // Each label must have a distinct value, since two names for one number would not compile. The
  // order of the cases has no effect on the result.
  switch (code) {
    case EPERM: return "Opération non permise";
    case ENOENT: return "Aucun fichier ou dossier de ce nom";
    case ESRCH: return "Aucun processus de ce type";
    case EINTR: return "Appel système interrompu";
    case EIO: return "Erreur d'entrée-sortie";
    case ENXIO: return "Aucun périphérique ou adresse";
    case E2BIG: return "Liste d'arguments trop longue";
    case ENOEXEC: return "Format de programme invalide";
    case EBADF: return "Descripteur de fichier invalide";
    case ECHILD: return "Aucun processus enfant";
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case answers for both and a
    // separate label would be a duplicate.
    case EAGAIN: return "Ressource temporairement indisponible";
    case ENOMEM: return "Mémoire insuffisante";
    case EACCES: return "Permission refusée";
    case EFAULT: return "Adresse invalide";
    case EBUSY: return "Périphérique ou ressource occupé";
    case EEXIST: return "Le fichier existe déjà";
    case EXDEV: return "Lien impossible entre deux systèmes de fichiers";
    case ENODEV: return "Aucun périphérique de ce type";
    case ENOTDIR: return "N'est pas un dossier";
    case EISDIR: return "Est un dossier";
    case EINVAL: return "Argument invalide";
    // ENFILE is the system-wide limit on open files, EMFILE the limit of one process, hence the
    // two texts.
    case ENFILE: return "Trop de fichiers ouverts dans le système";
    case EMFILE: return "Trop de fichiers ouverts";
    case ENOTTY: return "Opération inappropriée pour ce périphérique";
    case ETXTBSY: return "Fichier exécutable occupé";
    case EFBIG: return "Fichier trop volumineux";
    case ENOSPC: return "Plus d'espace disponible sur le périphérique";
    case ESPIPE: return "Déplacement impossible dans ce fichier";
    case EROFS: return "Système de fichiers en lecture seule";
    case EMLINK: return "Trop de liens";
    case EPIPE: return "Tube rompu";
    case ERANGE: return "Résultat hors limites";
    case EDEADLK: return "Interblocage évité";
    case ENAMETOOLONG: return "Nom de fichier trop long";
    case ENOLCK: return "Aucun verrou disponible";
    case ENOSYS: return "Fonction non disponible";
    case ENOTEMPTY: return "Dossier non vide";
    case ELOOP: return "Trop de niveaux de liens symboliques";
    case ENODATA: return "Aucune donnée disponible";
    case EPROTO: return "Erreur de protocole";
    case EOVERFLOW: return "Valeur trop grande pour le type de donnée";
    case EILSEQ: return "Séquence d'octets invalide";
    case ENOTSOCK: return "N'est pas une prise réseau";
    case EMSGSIZE: return "Message trop long";
    // ENOTSUP shares this number on Linux, so it gets this text too.
    case EOPNOTSUPP: return "Opération non prise en charge";
    case EADDRINUSE: return "Adresse déjà utilisée";
    case EADDRNOTAVAIL: return "Adresse non disponible";
    case ENETDOWN: return "Le réseau est hors service";
    case ENETUNREACH: return "Réseau inaccessible";
    case ENETRESET: return "Connexion coupée par le réseau";
    case ECONNABORTED: return "Connexion abandonnée";
    case ECONNRESET: return "Connexion réinitialisée par le correspondant";
    case ENOBUFS: return "Plus de mémoire tampon disponible";
    case EISCONN: return "Déjà connecté";
    case ENOTCONN: return "Non connecté";
    case ETIMEDOUT: return "Délai d'attente dépassé";
    case ECONNREFUSED: return "Connexion refusée";
    case EHOSTDOWN: return "L'hôte est hors service";
    case EHOSTUNREACH: return "Aucune route vers l'hôte";
    case EALREADY: return "Opération déjà en cours";
    case EINPROGRESS: return "Opération en cours";
    // ESTALE, EDQUOT and ENOMEDIUM are not names that standard C++ requires of cerrno; the
    // platform's errno.h supplies them, and a system lacking one would fail to compile here.
    case ESTALE: return "Fichier réseau périmé";
    case EDQUOT: return "Quota d'espace disque dépassé";
    case ENOMEDIUM: return "Aucun support trouvé";
    case ECANCELED: return "Opération annulée";
    // Zero and negative values land here as well: 13 (EACCES on Linux) gives "Permission refusée",
    // but -13 gives this general text, so a negated code must be turned positive first.
    default: return "Erreur système";
  }
}

}  // namespace tolvane
