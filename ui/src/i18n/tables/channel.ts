import type { Translation } from "./types";

// The channel of the radio that this computer sends to.

export const en = {
  "channel.title": "Channel",
  "channel.label": "This computer sends to",
  "channel.hint": "Each computer sends to one channel of the radio. Two computers can be on air at the same time on different channels.",
  "channel.locked.on_air": "Stop broadcasting to change the channel.",
  "channel.locked.transition": "Wait for the handover to finish to change the channel.",
  "channel.removed": "This channel no longer exists. Choose another one.",
  "channel.switching": "Switching to {name}… Going on air waits until Kestrun confirms it.",
  "channel.errors.channel_not_found": "That channel no longer exists on this radio. Choose another one.",
  "channel.errors.channel_change_on_air": "The channel can only be changed while this computer is not on air. Stop broadcasting, wait a few seconds and try again.",
} satisfies Record<string, string>;

export const ca: Translation<typeof en> = {
  "channel.title": "Canal",
  "channel.label": "Aquest ordinador envia a",
  "channel.hint": "Cada ordinador envia a un canal de la ràdio. Dos ordinadors poden ser en antena alhora en canals diferents.",
  "channel.locked.on_air": "Atura l'emissió per canviar el canal.",
  "channel.locked.transition": "Espera que acabi el relleu per canviar el canal.",
  "channel.removed": "Aquest canal ja no existeix. Tria'n un altre.",
  "channel.switching": "Canviant a {name}… Sortir en antena espera fins que Kestrun ho confirmi.",
  "channel.errors.channel_not_found": "Aquest canal ja no existeix en aquesta ràdio. Tria'n un altre.",
  "channel.errors.channel_change_on_air": "El canal només es pot canviar quan aquest ordinador no és en antena. Atura l'emissió, espera uns segons i torna-ho a provar.",
};

export const es: Translation<typeof en> = {
  "channel.title": "Canal",
  "channel.label": "Este ordenador envía a",
  "channel.hint": "Cada ordenador envía a un canal de la radio. Dos ordenadores pueden estar en antena a la vez en canales distintos.",
  "channel.locked.on_air": "Detén la emisión para cambiar el canal.",
  "channel.locked.transition": "Espera a que termine el relevo para cambiar el canal.",
  "channel.removed": "Este canal ya no existe. Elige otro.",
  "channel.switching": "Cambiando a {name}… Salir en antena espera hasta que Kestrun lo confirme.",
  "channel.errors.channel_not_found": "Ese canal ya no existe en esta radio. Elige otro.",
  "channel.errors.channel_change_on_air": "El canal solo se puede cambiar mientras este ordenador no está en antena. Detén la emisión, espera unos segundos y vuelve a intentarlo.",
};
