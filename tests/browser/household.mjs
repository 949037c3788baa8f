// A year of household data for the dashboard's scenarios and benchmarks, laid around today so
// that the 7-day views are full: 300 tasks (30 open), 400 events, 150 reminders, 150 groceries,
// 60 recipes, 90 meal plans, 120 kanban cards, 20 documents of about 50 KB text, 100 chat turns
// and 80 activities. Every id is unique; the same call on the same day gives the same state.
import { localDay } from './harness.mjs';

const CREATED = '2026-01-05T09:00:00+01:00';
const WORDS = ['Arzt', 'Elternabend', 'Zahnarzt', 'Fußball', 'Klavier', 'Einkauf', 'Steuer', 'Geburtstag',
  'Versicherung', 'Handwerker', 'Garten', 'Müll'];
const FOODS = ['Tomaten', 'Nudeln', 'Milch', 'Eier', 'Mehl', 'Butter', 'Zwiebeln', 'Kartoffeln', 'Äpfel', 'Reis',
  'Käse', 'Paprika'];
const CATEGORIES = ['Obst & Gemüse', 'Kühlregal', 'Vorrat', 'Drogerie', 'Bäcker', ''];
const COLUMNS = ['inbox', 'next', 'doing', 'waiting', 'done'];
const MEALS = ['breakfast', 'lunch', 'dinner', 'snack'];
export const LONG_WORD = 'Grundstücksverkehrsgenehmigungszuständigkeitsübertragungsverordnung';

const pad = (n, width) => String(n).padStart(width, '0');

// A local date-time offsetDays from today at hh:mm, as RFC 3339 UTC.
function at(offsetDays, hours, minutes) {
  const d = new Date(`${localDay(offsetDays)}T${pad(hours, 2)}:${pad(minutes, 2)}`);
  return d.toISOString();
}

export function householdState() {
  const tasks = Array.from({ length: 300 }, (_, i) => ({
    id: `task_h${pad(i, 4)}`,
    title: `${WORDS[i % 12]} erledigen ${i}`,
    notes: i % 3 === 0 ? 'Unterlagen bereitlegen und Termin bestätigen' : '',
    due: i % 2 ? localDay((i % 40) - 10) : '',
    // The first 30 are open; the rest of the year is done.
    status: i < 30 ? 'open' : 'done',
    priority: i % 5 === 0 ? 'high' : 'normal',
    aiManaged: i % 7 === 0,
    source: i % 7 === 0 ? 'ai-scout:chat' : i % 11 === 0 ? 'orvane-tool' : '',
    confidence: i % 7 === 0 ? 0.74 : 0,
    createdAt: CREATED,
  }));
  const events = Array.from({ length: 400 }, (_, i) => {
    // About a third of them in the coming week, the rest spread over the past year.
    const day = i % 3 === 0 ? i % 7 : -((i * 13) % 330) - 1;
    const allDay = i % 6 === 0;
    return {
      id: `event_h${pad(i, 4)}`,
      title: `${WORDS[(i * 7) % 12]} ${i}`,
      start: allDay ? localDay(day) : at(day, 8 + (i % 10), 30),
      allDay,
      location: i % 2 ? 'Praxis Dr. Müller, Hauptstraße 5' : '',
      aiManaged: i % 9 === 0,
      createdAt: CREATED,
    };
  });
  const reminders = Array.from({ length: 150 }, (_, i) => ({
    id: `rem_h${pad(i, 4)}`,
    title: `Erinnerung: ${events[i].title}`,
    at: at((i % 20) - 5, 7, 0),
    done: i % 3 === 0,
    linkedType: 'event',
    linkedId: events[i].id,
    source: 'calendar:auto',
    aiManaged: true,
    createdAt: CREATED,
  }));
  const groceries = Array.from({ length: 150 }, (_, i) => ({
    id: `grocery_h${pad(i, 4)}`,
    name: `${FOODS[i % 12]} ${Math.floor(i / 12) + 1}`,
    quantity: String(1 + (i % 4)),
    unit: ['g', 'ml', 'Stück', 'kg', 'l', ''][i % 6],
    category: CATEGORIES[i % 6],
    checked: i % 2 === 0,
    aiManaged: i % 3 === 0,
    source: i % 3 === 0 ? `mealplan:auto:meal_h${pad(i % 90, 4)}` : '',
    createdAt: CREATED,
  }));
  const recipes = Array.from({ length: 60 }, (_, i) => ({
    id: `recipe_h${pad(i, 3)}`,
    title: `${FOODS[i % 12]}-Gericht Nr. ${i + 1}`,
    description: i % 2 ? '' : 'Schnell, einfach und bei allen beliebt.',
    servings: 1 + (i % 5),
    prepMinutes: 10 + (i % 6) * 10,
    ingredients: Array.from({ length: 1 + (i % 8) }, (_, k) => ({ name: FOODS[(i + k) % 12], quantity: String(k + 1), unit: 'Stück' })),
    steps: Array.from({ length: 1 + (i % 5) }, (_, k) => `Schritt ${k + 1}: alles gut verrühren.`),
    tags: ['familie'],
    createdAt: CREATED,
  }));
  const mealPlans = Array.from({ length: 90 }, (_, i) => ({
    id: `meal_h${pad(i, 4)}`,
    // The coming week is planned three meals a day; older plans are in the past.
    date: localDay(i < 21 ? Math.floor(i / 3) : -(i - 20)),
    meal: MEALS[i % 3 === 0 ? 0 : i % 3 === 1 ? 1 : 2],
    recipeId: recipes[i % 60].id,
    title: recipes[i % 60].title,
    servings: i % 10 === 0 ? 1 : 4,
    aiManaged: i % 4 === 0,
    createdAt: CREATED,
  }));
  const kanban = Array.from({ length: 120 }, (_, i) => ({
    id: `card_h${pad(i, 4)}`,
    title: i === 0 ? `${LONG_WORD} prüfen` : `${WORDS[i % 12]}: Karte ${i}`,
    notes: i % 4 === 0 ? 'Mit der Familie absprechen' : '',
    column: COLUMNS[i % 5],
    priority: i % 6 === 0 ? 'high' : 'normal',
    due: i % 3 ? localDay(i % 30) : '',
    aiManaged: i % 2 === 0,
    source: i % 2 === 0 ? 'orvane-kanban' : 'manual',
    confidence: i % 2 === 0 ? 0.66 : 0,
    createdAt: CREATED,
  }));
  const paragraph = 'Sehr geehrte Familie, bitte beachten Sie die Frist für die Unterlagen. ';
  const documents = Array.from({ length: 20 }, (_, i) => ({
    id: `doc_h${pad(i, 3)}`,
    name: `Schreiben-${i + 1}.${['pdf', 'docx', 'txt', 'png'][i % 4]}`,
    mime: 'text/plain',
    text: paragraph.repeat(Math.ceil(50000 / paragraph.length)),
    chunkCount: 40,
    indexedAt: CREATED,
    createdAt: CREATED,
  }));
  const chat = Array.from({ length: 100 }, (_, i) => ({
    id: `chat_h${pad(i, 4)}`,
    role: i % 2 ? 'assistant' : 'user',
    content: i % 2 ? `Erledigt: ${WORDS[i % 12]} ist eingetragen.` : `Trag bitte ${WORDS[i % 12]} ein`,
    createdAt: CREATED,
  }));
  const activity = Array.from({ length: 80 }, (_, i) => ({
    id: `act_h${pad(i, 4)}`,
    kind: ['task', 'event', 'grocery', 'automation'][i % 4],
    message: `${WORDS[i % 12]} geändert`,
    createdAt: CREATED,
  }));
  return { tasks, events, reminders, groceries, recipes, mealPlans, kanban, documents, chat, activity };
}
