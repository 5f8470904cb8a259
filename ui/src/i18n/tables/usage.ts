import type { Translation } from "./types";

// The consent to send usage statistics.

export const en = {
  "usage.title": "Help us improve Kestrun Broadcaster",
  "usage.lead": "May the app send Kestrun a few usage statistics? It would send:",
  "usage.itemRun": "When it starts and once a day while it runs: the app version, the operating system and processor type, whether you use it with a Kestrun radio (and that radio's short name) or with your own server, and whether it is on air.",
  "usage.itemServer": "The first time each output connects after the app starts: its bitrate and, with your own server, the server type (Icecast or Shoutcast), its address, port, mount point or stream number, whether the connection is encrypted and the format. Addresses on your local network are sent as «private».",
  "usage.never": "Never your passwords, your user names or your audio. We use it to know how the app is used and which servers it has to work with.",
  "usage.share": "Share usage statistics",
  "usage.decline": "Don't share",
  "usage.later": "You can change this at any time in Settings.",
  "usage.privacy": "Details in the privacy policy:",
  "usage.settingsHint": "Version, operating system and mode; with your own server, its type, address, port and mount point. Never passwords or audio.",
  "usage.errors.usage_stats_failed": "Could not save the usage statistics setting: {detail}",
} satisfies Record<string, string>;

export const ca: Translation<typeof en> = {
  "usage.title": "Ajuda'ns a millorar Kestrun Broadcaster",
  "usage.lead": "L'app pot enviar a Kestrun unes quantes estadístiques d'ús? Enviaria:",
  "usage.itemRun": "Quan s'inicia i un cop al dia mentre funciona: la versió de l'app, el sistema operatiu i el tipus de processador, si la fas servir amb una ràdio de Kestrun (i el nom curt d'aquesta ràdio) o amb el teu propi servidor, i si és en antena.",
  "usage.itemServer": "El primer cop que cada sortida es connecta després d'iniciar l'app: la seva taxa de bits i, amb el teu propi servidor, el tipus de servidor (Icecast o Shoutcast), la seva adreça, el port, el punt de muntatge o el número de flux, si la connexió és xifrada i el format. Les adreces de la teva xarxa local s'envien com a «privada».",
  "usage.never": "Mai les teves contrasenyes, els teus noms d'usuari ni el teu àudio. Ho fem servir per saber com s'utilitza l'app i amb quins servidors ha de funcionar.",
  "usage.share": "Comparteix les estadístiques d'ús",
  "usage.decline": "No les comparteixis",
  "usage.later": "Ho pots canviar quan vulguis a la Configuració.",
  "usage.privacy": "Detalls a la política de privacitat:",
  "usage.settingsHint": "Versió, sistema operatiu i mode; amb el teu propi servidor, el tipus, l'adreça, el port i el punt de muntatge. Mai contrasenyes ni àudio.",
  "usage.errors.usage_stats_failed": "No s'ha pogut desar l'opció de les estadístiques d'ús: {detail}",
};

export const es: Translation<typeof en> = {
  "usage.title": "Ayúdanos a mejorar Kestrun Broadcaster",
  "usage.lead": "¿Puede la app enviar a Kestrun algunas estadísticas de uso? Enviaría:",
  "usage.itemRun": "Al iniciarse y una vez al día mientras funciona: la versión de la app, el sistema operativo y el tipo de procesador, si la usas con una radio de Kestrun (y el nombre corto de esa radio) o con tu propio servidor, y si está en antena.",
  "usage.itemServer": "La primera vez que cada salida se conecta tras iniciar la app: su tasa de bits y, con tu propio servidor, el tipo de servidor (Icecast o Shoutcast), su dirección, el puerto, el punto de montaje o el número de flujo, si la conexión está cifrada y el formato. Las direcciones de tu red local se envían como «privada».",
  "usage.never": "Nunca tus contraseñas, tus nombres de usuario ni tu audio. Lo usamos para saber cómo se usa la app y con qué servidores tiene que funcionar.",
  "usage.share": "Compartir las estadísticas de uso",
  "usage.decline": "No compartir",
  "usage.later": "Puedes cambiarlo cuando quieras en Ajustes.",
  "usage.privacy": "Detalles en la política de privacidad:",
  "usage.settingsHint": "Versión, sistema operativo y modo; con tu propio servidor, su tipo, dirección, puerto y punto de montaje. Nunca contraseñas ni audio.",
  "usage.errors.usage_stats_failed": "No se pudo guardar la opción de las estadísticas de uso: {detail}",
};
