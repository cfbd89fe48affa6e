// The API documentation page: shows the service's own /swagger.json. "Try it out" sends its
// requests to the origin the page came from (the document names no host; the page also keeps
// the page's own scheme, which the document's "schemes" would not). When the service
// has an API token (Api.Token) and refuses a request, a field asks for it; the token is kept for
// the tab in sessionStorage (as the viewer page keeps it) and sent with every later request.
(function () {
  'use strict';
  const root = document.getElementById('docs');
  const TOKEN_KEY = 'vyr.apiToken';
  const form = document.getElementById('token-form');
  const input = document.getElementById('token');
  const storedToken = () => {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  };
  const askToken = (refused) => {
    form.querySelector('.why').textContent = refused ? 'The token was refused. API token:' : 'This service needs an API token:';
    form.classList.toggle('refused', refused);
    form.hidden = false;
    document.body.dataset.token = refused ? 'refused' : 'asked';
    input.focus();
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const token = input.value.trim();
    if (!token) return;
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch (err) {
      return;
    }
    input.value = '';
    form.hidden = true;
    document.body.dataset.token = 'entered';
  });
  // The token, once there is one, goes with every request of "Try it out".
  const withToken = (request) => {
    const token = storedToken();
    if (token) request.headers.Authorization = 'Bearer ' + token;
    return request;
  };
  const onResponse = (response) => {
    if (response.status === 401 && !/\/swagger\.json$/.test(new URL(response.url, window.location.href).pathname)) {
      askToken(storedToken() !== '');
    }
    return response;
  };
  fetch('/swagger.json', { headers: { Accept: 'application/json' } })
    .then((res) => {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.json();
    })
    .then((api) => {
      if (api.info && api.info.title) document.title = api.info.title;
      // Requests of "Try it out" go to this page's origin, behind a TLS proxy too.
      const toThisOrigin = (request) => {
        const target = new URL(request.url, window.location.href);
        request.url = window.location.origin + target.pathname + target.search;
        return withToken(request);
      };
      window.ui = SwaggerUIBundle({
        url: '/swagger.json',
        requestInterceptor: toThisOrigin,
        responseInterceptor: onResponse,
        domNode: root,
        deepLinking: true,
        validatorUrl: null,
        presets: [SwaggerUIBundle.presets.apis],
        layout: 'BaseLayout',
      });
    })
    .catch((err) => {
      root.textContent = 'The API document /swagger.json could not be loaded: ' + err.message;
    });
})();
