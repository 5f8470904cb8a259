import type { Translation } from "./types";

// The automatic leveller of the levels card.

export const en = {
  "loudness.title": "Automatic leveller",
  "loudness.hint": "Evens out the loudness of what is sent, so that quiet and loud parts reach listeners at a similar level.",
  "loudness.target": "Target",
  "loudness.presets": "Presets",
  "loudness.preset.loud": "Loud",
  "loudness.preset.online": "Online",
  "loudness.preset.broadcast": "Broadcast",
  "loudness.preset.broadcastHint": "EBU R128, the radio and TV standard",
  "loudness.now": "Now",
  "loudness.nowHint": "Loudness of what is being sent, over the last 3 seconds",
  "loudness.noReading": "No measurement yet",
  "loudness.gain": "Leveller",
  "loudness.gainHint": "Gain that the leveller applies right now",
} satisfies Record<string, string>;

export const ca: Translation<typeof en> = {
  "loudness.title": "Anivellador automàtic",
  "loudness.hint": "Iguala la sonoritat del que s'envia, perquè les parts fluixes i les fortes arribin als oients a un nivell semblant.",
  "loudness.target": "Objectiu",
  "loudness.presets": "Valors predefinits",
  "loudness.preset.loud": "Fort",
  "loudness.preset.online": "En línia",
  "loudness.preset.broadcast": "Radiodifusió",
  "loudness.preset.broadcastHint": "EBU R128, l'estàndard de ràdio i televisió",
  "loudness.now": "Ara",
  "loudness.nowHint": "Sonoritat del que s'està enviant, en els darrers 3 segons",
  "loudness.noReading": "Encara no hi ha cap mesura",
  "loudness.gain": "Anivellador",
  "loudness.gainHint": "Guany que aplica ara mateix l'anivellador",
};

export const es: Translation<typeof en> = {
  "loudness.title": "Nivelador automático",
  "loudness.hint": "Iguala la sonoridad de lo que se envía, para que las partes suaves y las fuertes lleguen a los oyentes a un nivel parecido.",
  "loudness.target": "Objetivo",
  "loudness.presets": "Valores predefinidos",
  "loudness.preset.loud": "Fuerte",
  "loudness.preset.online": "En línea",
  "loudness.preset.broadcast": "Radiodifusión",
  "loudness.preset.broadcastHint": "EBU R128, el estándar de radio y televisión",
  "loudness.now": "Ahora",
  "loudness.nowHint": "Sonoridad de lo que se está enviando, en los últimos 3 segundos",
  "loudness.noReading": "Aún no hay ninguna medida",
  "loudness.gain": "Nivelador",
  "loudness.gainHint": "Ganancia que aplica ahora mismo el nivelador",
};
