import { createApp } from 'vue'
import App from './App.vue'
import { appStoreKey, createAppStore } from './stores/app.js'
import { connectRuntime } from './services/runtime.js'
import './styles/main.css'
import './styles/panels.css'

// Inside the desktop program this opens the page's connection in this same
// task, as soon as the first render below is built, so the program learns that
// the page has loaded before the first call (the start-up's calls wait for the
// socket, in order). Not from the module's top level: there the new socket has
// the whole bundle on its stack, and the browser's capture of that stack (for
// every connection while developer tools are attached) held the first frame
// back by several milliseconds.
queueMicrotask(connectRuntime)

// The store first, then the application that every component reaches it from;
// the root component runs the store's start-up once it is mounted.
const store = createAppStore()
const app = createApp(App)
app.provide(appStoreKey, store)
app.mount('#app')
