import type { Translation } from "./types";

// The notice of a newer release found by the release check.

export const en = {
  "release.title": "Kestrun Broadcaster {version} is available",
  "release.body": "You have version {current}. Download the new one from the Kestrun Broadcaster website and install it over this one: your servers and settings are kept.",
  "release.download": "Download",
  "release.later": "Later",
  "release.openFailed": "Could not open the browser. The download page is:",
  "release.errors.open_failed": "Could not open the browser: {detail}",
} satisfies Record<string, string>;

export const ca: Translation<typeof en> = {
  "release.title": "Kestrun Broadcaster {version} està disponible",
  "release.body": "Tens la versió {current}. Baixa la nova del web de Kestrun Broadcaster i instal·la-la sobre aquesta: els teus servidors i la configuració es conserven.",
  "release.download": "Baixa-la",
  "release.later": "Més tard",
  "release.openFailed": "No s'ha pogut obrir el navegador. La pàgina de baixada és:",
  "release.errors.open_failed": "No s'ha pogut obrir el navegador: {detail}",
};

export const es: Translation<typeof en> = {
  "release.title": "Kestrun Broadcaster {version} está disponible",
  "release.body": "Tienes la versión {current}. Descarga la nueva de la web de Kestrun Broadcaster e instálala encima de esta: tus servidores y ajustes se conservan.",
  "release.download": "Descargar",
  "release.later": "Más tarde",
  "release.openFailed": "No se pudo abrir el navegador. La página de descarga es:",
  "release.errors.open_failed": "No se pudo abrir el navegador: {detail}",
};
