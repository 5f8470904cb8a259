import type { Translation } from "./types";

// Capture sources other than a sound card: what the computer plays and the
// sound of one application.

export const en = {
  "capture.group.input": "Inputs",
  "capture.group.loopback": "What this computer plays",
  "capture.group.application": "One application",
  "capture.inTesting": "In testing",
  "capture.notPlaying": "{name} (not playing now)",
  "capture.hint.loopback": "Sends what plays on {device}, microphones not included.",
  "capture.hint.application": "Sends only the sound of {app}.",
  "capture.lost.loopback": "Input lost: the output device {device} is gone. Plug it back in or choose another one.",
  "capture.lost.application": "Input lost: the sound of {app} cannot be captured.",
  "capture.errors.app_not_running": "{app} is not running. Open it and the input reconnects on its own.",
  "capture.errors.capture_permission_denied": "macOS does not allow recording the system audio. Allow Kestrun Broadcaster in System Settings > Privacy & Security > Screen & System Audio Recording; the input reconnects on its own.",
} satisfies Record<string, string>;

export const ca: Translation<typeof en> = {
  "capture.group.input": "Entrades",
  "capture.group.loopback": "El que sona en aquest ordinador",
  "capture.group.application": "Una aplicació",
  "capture.inTesting": "En proves",
  "capture.notPlaying": "{name} (ara no sona)",
  "capture.hint.loopback": "Envia el que sona a {device}, sense els micròfons.",
  "capture.hint.application": "Envia només el so de {app}.",
  "capture.lost.loopback": "Entrada perduda: el dispositiu de sortida {device} ja no hi és. Torna'l a connectar o tria'n un altre.",
  "capture.lost.application": "Entrada perduda: no es pot capturar el so de {app}.",
  "capture.errors.app_not_running": "{app} no està obert. Obre'l i l'entrada es torna a connectar sola.",
  "capture.errors.capture_permission_denied": "macOS no permet gravar l'àudio del sistema. Permet Kestrun Broadcaster a Configuració del Sistema > Privacitat i seguretat > Gravació de pantalla i àudio del sistema; l'entrada es torna a connectar sola.",
};

export const es: Translation<typeof en> = {
  "capture.group.input": "Entradas",
  "capture.group.loopback": "Lo que suena en este ordenador",
  "capture.group.application": "Una aplicación",
  "capture.inTesting": "En pruebas",
  "capture.notPlaying": "{name} (ahora no suena)",
  "capture.hint.loopback": "Envía lo que suena en {device}, sin los micrófonos.",
  "capture.hint.application": "Envía solo el sonido de {app}.",
  "capture.lost.loopback": "Entrada perdida: el dispositivo de salida {device} ya no está. Vuelve a conectarlo o elige otro.",
  "capture.lost.application": "Entrada perdida: no se puede capturar el sonido de {app}.",
  "capture.errors.app_not_running": "{app} no está abierto. Ábrelo y la entrada se vuelve a conectar sola.",
  "capture.errors.capture_permission_denied": "macOS no permite grabar el audio del sistema. Permite Kestrun Broadcaster en Ajustes del Sistema > Privacidad y seguridad > Grabación de pantalla y audio del sistema; la entrada se vuelve a conectar sola.",
};
