// The REST API's bearer token, for a service that asks for one (Api.Token): kept for the tab in
// sessionStorage under TOKEN_KEY (never in localStorage, never in an address, never logged) and
// asked for with a small field on the page once a request has been refused. The page's first
// lines take a token from the address's fragment (#token=...) into the same place.
export const TOKEN_KEY = 'vyr.apiToken';

// The tab's session storage; null where the page may not use it (its reads then fail, caught).
function tabStorage() {
  try {
    return sessionStorage;
  } catch {
    return null;
  }
}

export class ApiToken {
  // ask(refused): a promise of the token a person enters; `refused` tells that the last one was.
  constructor(ask, storage = tabStorage()) {
    this.ask = ask;
    this.storage = storage;
    this.asking = null;
    this.held = '';  // where storage is refused (a private mode): for this page only
  }

  get value() {
    try {
      return this.held || this.storage.getItem(TOKEN_KEY) || '';
    } catch {
      return this.held;
    }
  }

  // The header of a request: the token, when there is one.
  headers() {
    const token = this.value;
    return token ? { authorization: `Bearer ${token}` } : {};
  }

  // After a 401 to a request that carried `sent` ('' for none): waits until another token is
  // there. Requests refused together share the one question.
  async refused(sent) {
    if (this.value !== sent) return;
    if (!this.asking) {
      this.asking = this.ask(sent !== '')
        .then((token) => {
          try {
            this.storage.setItem(TOKEN_KEY, token);
            this.held = '';
          } catch {
            this.held = token;
          }
        })
        .finally(() => {
          this.asking = null;
        });
    }
    await this.asking;
  }
}

// The question on the page: the form `form` (a text, an input, a button) shown until a token
// is entered; `data`: the dataset that tells tests whether it was asked. Answers a function for
// ApiToken.
export function tokenField(form, data) {
  const why = form.querySelector('.why');
  const input = form.querySelector('input');
  return (refused) => new Promise((resolve) => {
    why.textContent = refused ? 'The token was refused. Enter the API token of this service:'
      : 'This service needs an API token. Enter it to continue:';
    form.classList.toggle('refused', refused);
    form.hidden = false;
    data.token = refused ? 'refused' : 'asked';
    input.value = '';
    input.focus();
    form.onsubmit = (e) => {
      e.preventDefault();
      const token = input.value.trim();
      if (!token) return;
      input.value = '';
      form.hidden = true;
      form.onsubmit = null;
      data.token = 'entered';
      resolve(token);
    };
  });
}
